// The machine's identity on Windows: Windows Sockets 2 for the host name and
// its addresses, IP Helper for the network configuration.
#ifdef _WIN32

#include "hosts/platform_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "hosts/name_resolution.h"

namespace kelvo {

namespace {

using Kind = PlatformFailure::Kind;

constexpr int kHostNameBufferSize = 257;
constexpr DWORD kAddressTextSize = 64;
constexpr ULONG kFirstAdapterBufferSize = 15000;
constexpr int kAdapterQueryTries = 3;

struct MallocFree {
    void operator()(void* block) const { std::free(block); }
};
using MallocBlock = std::unique_ptr<void, MallocFree>;

struct GlobalBlockFree {
    void operator()(void* block) const { GlobalFree(block); }
};
using GlobalBlock = std::unique_ptr<void, GlobalBlockFree>;

// Windows Sockets for the calls that need it, started for as long as the
// object lives; a start-up that failed is not shut down.
class SocketsSession {
public:
    SocketsSession() {
        WSADATA startupInfo;
        started_ = WSAStartup(MAKEWORD(2, 2), &startupInfo) == 0;
    }
    ~SocketsSession() {
        if (started_) WSACleanup();
    }
    SocketsSession(const SocketsSession&) = delete;
    SocketsSession& operator=(const SocketsSession&) = delete;

private:
    bool started_;
};

// Platform texts sit in fixed buffers; never read past one.
std::string textIn(const char* buffer, size_t size) {
    return std::string(buffer, std::find(buffer, buffer + size, '\0'));
}

NameResolution resolve(const std::string& name) {
    return resolveName(name, [](const addrinfo& result, std::string& text) {
        char addressText[kAddressTextSize] = {};
        DWORD textLength = kAddressTextSize;
        if (WSAAddressToStringA(result.ai_addr, static_cast<DWORD>(result.ai_addrlen), nullptr, addressText,
                                &textLength) != 0)
            return false;
        text = textIn(addressText, sizeof addressText);
        return true;
    });
}

// The host name and the addresses of the first of its names that resolves;
// false when there is no resolved name to read the network configuration for.
// The sockets session spans these calls only: IP Helper needs none. A session
// that failed to start is not checked here: gethostname then fails with
// WSANOTINITIALISED, and that failure is the one the console reports.
bool readHostNameAndAddresses(MachineIdentity& identity) {
    const SocketsSession session;
    char hostName[kHostNameBufferSize] = {};
    if (gethostname(hostName, kHostNameBufferSize) != 0) {
        const int socketError = WSAGetLastError();
        const DWORD systemError = GetLastError();
        identity.failures.push_back({Kind::kHostName, static_cast<int>(systemError), socketError});
        return false;
    }
    identity.hostName = textIn(hostName, sizeof hostName);
    return resolveMachineName(identity, resolve);
}

// Returns the result of the last query made, which the adapter step reports
// when it cannot make a query of its own.
ULONG readNetworkParams(MachineIdentity& identity) {
    ULONG size = 0;
    ULONG result = GetNetworkParams(nullptr, &size);
    if (result != NO_ERROR && result != ERROR_BUFFER_OVERFLOW) {
        identity.failures.push_back({Kind::kNetworkParamsSizing, static_cast<int>(result)});
        return result;
    }
    const GlobalBlock paramsBlock(GlobalAlloc(GPTR, size));
    if (!paramsBlock) {
        identity.failures.push_back({Kind::kNetworkParamsMemory});
        return result;
    }
    auto* params = static_cast<FIXED_INFO*>(paramsBlock.get());
    result = GetNetworkParams(params, &size);
    if (result != NO_ERROR) {
        identity.failures.push_back({Kind::kNetworkParams, static_cast<int>(result)});
        return result;
    }
    identity.networkHostName = textIn(params->HostName, sizeof params->HostName);
    identity.domainName = textIn(params->DomainName, sizeof params->DomainName);
    return result;
}

void addAdapterSuffix(const wchar_t* suffix, MachineIdentity& identity) {
    const int length = lstrlenW(suffix);
    if (length <= 0) return;
    const size_t narrowCapacity = 2 * static_cast<size_t>(length) + 1;
    const MallocBlock narrowBlock(std::malloc(narrowCapacity + 1));
    if (!narrowBlock) {
        identity.failures.push_back({Kind::kSuffixMemory, 0, 0, printableWideText(suffix)});
        return;
    }
    char* narrowSuffix = static_cast<char*>(narrowBlock.get());
    size_t convertedBytes = 0;
    const int error = wcstombs_s(&convertedBytes, narrowSuffix, narrowCapacity, suffix, narrowCapacity);
    if (error != 0) {
        identity.failures.push_back({Kind::kSuffixConversion, error, 0, printableWideText(suffix)});
        return;
    }
    identity.dnsSuffixes.push_back(textIn(narrowSuffix, narrowCapacity));
}

}  // namespace

void readAdapterSuffixes(const AdapterQuery& query, ULONG lastResult, MachineIdentity& identity) {
    ULONG size = kFirstAdapterBufferSize;
    MallocBlock adapterList;
    // The adapter list may grow between the size answer and the next query,
    // so an overflow is retried with the new size, a bounded number of times.
    for (int tries = 0; tries < kAdapterQueryTries; ++tries) {
        adapterList.reset(std::malloc(size));
        if (!adapterList) {
            identity.failures.push_back({Kind::kAdapterMemory, static_cast<int>(lastResult)});
            return;
        }
        lastResult = query(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX,
                           static_cast<IP_ADAPTER_ADDRESSES*>(adapterList.get()), &size);
        if (lastResult != ERROR_BUFFER_OVERFLOW) break;
        adapterList.reset();
    }
    if (lastResult == ERROR_NO_DATA) {
        identity.failures.push_back({Kind::kNoAdapterData});
        return;
    }
    if (lastResult != NO_ERROR) {
        identity.failures.push_back({Kind::kAdapterQuery, static_cast<int>(lastResult)});
        return;
    }
    for (const auto* adapter = static_cast<const IP_ADAPTER_ADDRESSES*>(adapterList.get()); adapter != nullptr;
         adapter = adapter->Next)
        addAdapterSuffix(adapter->DnsSuffix, identity);
}

// In the console's code page; what it cannot show becomes its default character.
std::string printableWideText(const wchar_t* text) {
    if (text == nullptr) return std::string();
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0) codePage = CP_ACP;
    const int size = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string printable(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, text, -1, printable.data(), size, nullptr, nullptr);
    printable.resize(static_cast<size_t>(size - 1));
    return printable;
}

MachineIdentity readMachineIdentity() {
    MachineIdentity identity;
    if (!readHostNameAndAddresses(identity)) return identity;
    const ULONG lastResult = readNetworkParams(identity);
    readAdapterSuffixes(
        [](ULONG family, ULONG flags, IP_ADAPTER_ADDRESSES* adapters, ULONG* size) {
            return GetAdaptersAddresses(family, flags, nullptr, adapters, size);
        },
        lastResult, identity);
    return identity;
}

}  // namespace kelvo

#endif  // _WIN32
