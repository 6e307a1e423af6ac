// The parts of the Windows platform file that its tests reach directly.
#pragma once
#ifdef _WIN32

// winsock2.h first: windows.h alone brings winsock.h, the Windows Sockets 1.1
// header, whose declarations clash with those of winsock2.h.
#include <winsock2.h>
#include <iphlpapi.h>

#include <functional>
#include <string>

#include "hosts/platform.h"

namespace kelvo {

// GetAdaptersAddresses without its reserved argument.
using AdapterQuery = std::function<ULONG(ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* adapters, ULONG* size)>;

// Queries the adapter list, growing its buffer to the size the query asks for
// a bounded number of times, and adds each adapter's DNS suffix, in the C
// locale's 8-bit text, to identity, or the failure to identity's failures.
// lastResult is what the console reports when no query could be made.
void readAdapterSuffixes(const AdapterQuery& query, ULONG lastResult, MachineIdentity& identity);

// A UTF-16 text as the console shows it, for messages that name a suffix.
std::string printableWideText(const wchar_t* text);

}  // namespace kelvo

#endif  // _WIN32
