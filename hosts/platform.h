// The operating-system calls that local host discovery makes. Each operation
// stands for one platform call and keeps its contract: the same arguments,
// result codes, sizes written back and error numbers, so that the discovery
// logic is written once over this interface and tested with a scripted fake.
#pragma once

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace kelvo {

// Result codes of the network-configuration queries, numbered as Windows
// numbers its system errors on every platform.
inline constexpr unsigned long kNoError = 0;
inline constexpr unsigned long kErrorBufferOverflow = 111;
inline constexpr unsigned long kErrorNoData = 232;

// Result of a failed address-to-text conversion.
inline constexpr int kSocketError = -1;

// Adapter query flag: list address prefixes too.
inline constexpr unsigned long kIncludePrefixFlag = 0x10;

// The leading part of the network-parameters record, the only fields read.
// The platform's record goes on behind them; its buffer is as large as the
// sizing query says.
struct NetworkParams {
    char HostName[132];
    char DomainName[132];
};

// One network adapter of the list that the adapter query leaves in its
// buffer. DnsSuffix is NUL-terminated UTF-16; it may be empty or null.
struct AdapterAddresses {
    AdapterAddresses* Next;
    const char16_t* DnsSuffix;
};

class HostPlatform {
public:
    virtual ~HostPlatform() = default;

    // gethostname: 0 and the NUL-terminated name in buffer, else a failure.
    virtual int getHostName(char* buffer, int length) = 0;
    // The error numbers of a failed host-name query: the sockets library's
    // (WSAGetLastError) and the system's (GetLastError).
    virtual int lastSocketError() = 0;
    virtual unsigned long lastSystemError() = 0;

    // getaddrinfo without a service: 0 and the results in the resolver's
    // order, released with freeAddressInfo.
    virtual int getAddressInfo(const char* node, const addrinfo& hints, addrinfo** results) = 0;
    virtual void freeAddressInfo(addrinfo* results) = 0;
    // WSAAddressToStringA: 0 and the NUL-terminated numeric text, or
    // kSocketError; textLength is the buffer size in and the size used out.
    virtual int addressToText(const sockaddr* address, std::size_t addressLength, char* text,
                              unsigned long* textLength) = 0;

    // GetNetworkParams: with no record, a sizing call that writes the size
    // needed back; kErrorBufferOverflow or kNoError, or another error.
    virtual unsigned long getNetworkParams(NetworkParams* record, unsigned long* size) = 0;
    // GetAdaptersAddresses: kNoError and the adapter list in the buffer,
    // kErrorBufferOverflow with the size needed written back, kErrorNoData
    // when there is nothing to report, or another error.
    virtual unsigned long getAdaptersAddresses(unsigned long family, unsigned long flags,
                                               AdapterAddresses* adapters, unsigned long* size) = 0;

    // GlobalAlloc(GPTR) and GlobalFree: a fixed, zero-filled block or null.
    virtual void* allocateZeroed(std::size_t size) = 0;
    virtual void freeZeroed(void* block) = 0;
    // The C runtime's malloc and free.
    virtual void* allocate(std::size_t size) = 0;
    virtual void release(void* block) = 0;

    // lstrlenW: length in UTF-16 units, 0 for a null text.
    virtual int wideTextLength(const char16_t* text) = 0;
    // wcstombs_s in the "C" locale: 0 and the NUL-terminated 8-bit text, or
    // an error number (EILSEQ for a unit above U+00FF).
    virtual int wideToNarrow(std::size_t* converted, char* buffer, std::size_t bufferSize,
                             const char16_t* text, std::size_t maxCount) = 0;
};

// The platform of the running system.
HostPlatform& systemHostPlatform();

// A UTF-16 text as the console shows it, for messages that name a suffix.
std::string printableWideText(const char16_t* text);

}  // namespace kelvo
