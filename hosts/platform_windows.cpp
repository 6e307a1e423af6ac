// The host platform on Windows: Windows Sockets 2, IP Helper and a few base
// services, each operation making exactly its one call.
#ifdef _WIN32

// winsock2.h first: windows.h alone brings the old sockets header.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "hosts/platform.h"

namespace kelvo {

static_assert(sizeof(char16_t) == sizeof(WCHAR), "DnsSuffix is read as char16_t");
static_assert(offsetof(FIXED_INFO, HostName) == offsetof(NetworkParams, HostName) &&
                  offsetof(FIXED_INFO, DomainName) == offsetof(NetworkParams, DomainName) &&
                  sizeof(FIXED_INFO::HostName) == sizeof(NetworkParams::HostName) &&
                  sizeof(FIXED_INFO::DomainName) == sizeof(NetworkParams::DomainName),
              "NetworkParams must be the head of FIXED_INFO");
static_assert(sizeof(AdapterAddresses) <= sizeof(IP_ADAPTER_ADDRESSES),
              "an adapter record must fit where the platform's record was");

// Started before the command line is read and shut down at exit. A failed
// start-up is not checked here: the host-name query then fails and says so.
class WinsockSession {
public:
    WinsockSession() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { WSACleanup(); }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
};

WinsockSession winsockSession;

namespace {

// Rewrites the platform's adapter list in place as AdapterAddresses records:
// each record keeps its address, so the chain and the suffix texts, which
// lie elsewhere in the buffer, stay valid.
void adoptAdapterList(IP_ADAPTER_ADDRESSES* adapter) {
    while (adapter != nullptr) {
        IP_ADAPTER_ADDRESSES* next = adapter->Next;
        const auto* suffix = reinterpret_cast<const char16_t*>(adapter->DnsSuffix);
        new (adapter) AdapterAddresses{reinterpret_cast<AdapterAddresses*>(next), suffix};
        adapter = next;
    }
}

class WindowsHostPlatform final : public HostPlatform {
public:
    int getHostName(char* buffer, int length) override { return ::gethostname(buffer, length); }
    int lastSocketError() override { return WSAGetLastError(); }
    unsigned long lastSystemError() override { return GetLastError(); }

    int getAddressInfo(const char* node, const addrinfo& hints, addrinfo** results) override {
        return ::getaddrinfo(node, nullptr, &hints, results);
    }
    void freeAddressInfo(addrinfo* results) override { ::freeaddrinfo(results); }

    int addressToText(const sockaddr* address, std::size_t addressLength, char* text,
                      unsigned long* textLength) override {
        DWORD length = *textLength;
        const int result = WSAAddressToStringA(const_cast<sockaddr*>(address),
                                               static_cast<DWORD>(addressLength), nullptr, text, &length);
        *textLength = length;
        return result;
    }

    unsigned long getNetworkParams(NetworkParams* record, unsigned long* size) override {
        return GetNetworkParams(reinterpret_cast<FIXED_INFO*>(record), size);
    }

    unsigned long getAdaptersAddresses(unsigned long family, unsigned long flags, AdapterAddresses* adapters,
                                       unsigned long* size) override {
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(adapters);
        const ULONG result = GetAdaptersAddresses(family, flags, nullptr, list, size);
        if (result == NO_ERROR) adoptAdapterList(list);
        return result;
    }

    void* allocateZeroed(std::size_t size) override { return GlobalAlloc(GPTR, size); }
    void freeZeroed(void* block) override { GlobalFree(block); }
    void* allocate(std::size_t size) override { return std::malloc(size); }
    void release(void* block) override { std::free(block); }

    int wideTextLength(const char16_t* text) override { return lstrlenW(reinterpret_cast<LPCWSTR>(text)); }

    int wideToNarrow(std::size_t* converted, char* buffer, std::size_t bufferSize, const char16_t* text,
                     std::size_t maxCount) override {
        return wcstombs_s(converted, buffer, bufferSize, reinterpret_cast<const wchar_t*>(text), maxCount);
    }
};

}  // namespace

HostPlatform& systemHostPlatform() {
    static WindowsHostPlatform platform;
    return platform;
}

// In the console's code page; what it cannot show becomes its default character.
std::string printableWideText(const char16_t* text) {
    if (text == nullptr) return std::string();
    const auto* wide = reinterpret_cast<LPCWSTR>(text);
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0) codePage = CP_ACP;
    const int size = WideCharToMultiByte(codePage, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string printable(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, wide, -1, printable.data(), size, nullptr, nullptr);
    printable.resize(static_cast<std::size_t>(size - 1));
    return printable;
}

}  // namespace kelvo

#endif  // _WIN32
