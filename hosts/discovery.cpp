#include "hosts/discovery.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hosts/host_list.h"
#include "hosts/platform.h"

namespace kelvo {

namespace {

constexpr int kHostNameBufferSize = 257;
constexpr unsigned long kAddressTextSize = 64;
constexpr unsigned long kFirstAdapterBufferSize = 15000;
constexpr int kAdapterQueryTries = 3;
constexpr int kNoAdapterBuffer = -1;

// Releases a platform block through the call that matches its allocation.
template <void (HostPlatform::*Free)(void*)>
class PlatformBlock {
public:
    PlatformBlock(HostPlatform& platform, void* block) : platform_(platform), block_(block) {}
    PlatformBlock(const PlatformBlock&) = delete;
    PlatformBlock& operator=(const PlatformBlock&) = delete;
    ~PlatformBlock() { reset(nullptr); }

    void reset(void* block) {
        if (block_ != nullptr) (platform_.*Free)(block_);
        block_ = block;
    }
    void* get() const { return block_; }
    explicit operator bool() const { return block_ != nullptr; }

private:
    HostPlatform& platform_;
    void* block_;
};

using HeapBlock = PlatformBlock<&HostPlatform::release>;
using ZeroedBlock = PlatformBlock<&HostPlatform::freeZeroed>;

class AddressInfoList {
public:
    explicit AddressInfoList(HostPlatform& platform) : platform_(platform) {}
    AddressInfoList(const AddressInfoList&) = delete;
    AddressInfoList& operator=(const AddressInfoList&) = delete;
    ~AddressInfoList() {
        if (head_ != nullptr) platform_.freeAddressInfo(head_);
    }
    addrinfo** out() { return &head_; }
    const addrinfo* head() const { return head_; }

private:
    HostPlatform& platform_;
    addrinfo* head_ = nullptr;
};

// Platform texts sit in fixed buffers; never read past one.
std::string textIn(const char* buffer, size_t size) {
    return std::string(buffer, std::find(buffer, buffer + size, '\0'));
}

void addResolvedAddresses(HostPlatform& platform, const addrinfo* results, HostLists& lists) {
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        if (result->ai_family != AF_INET) continue;
        char text[kAddressTextSize] = {};
        unsigned long textLength = kAddressTextSize;
        if (platform.addressToText(result->ai_addr, static_cast<size_t>(result->ai_addrlen), text,
                                   &textLength) != 0)
            continue;
        const std::string address = textIn(text, sizeof text);
        if (address.empty() || address == "0.0.0.0") continue;
        addHost(lists, address);
    }
}

// Returns the result of the last query made, which the adapter step reports
// when it cannot make a query of its own.
unsigned long readNetworkParams(HostPlatform& platform, const std::string& hostName,
                                std::vector<std::string>& baseNames, std::vector<std::string>& dnsSuffixes) {
    unsigned long size = 0;
    unsigned long result = platform.getNetworkParams(nullptr, &size);
    if (result != kNoError && result != kErrorBufferOverflow) {
        std::printf("GetNetworkParams sizing failed with error %d\n", static_cast<int>(result));
        return result;
    }
    ZeroedBlock block(platform, platform.allocateZeroed(size));
    if (!block) {
        std::printf("Memory allocation error\n");
        return result;
    }
    auto* params = static_cast<NetworkParams*>(block.get());
    result = platform.getNetworkParams(params, &size);
    if (result != kNoError) {
        std::printf("GetNetworkParams failed with error %d\n", static_cast<int>(result));
        return result;
    }
    const std::string networkHostName = textIn(params->HostName, sizeof params->HostName);
    const std::string domainName = textIn(params->DomainName, sizeof params->DomainName);
    // Exact comparison: a name differing only in case is dropped by addHost.
    if (!networkHostName.empty() && networkHostName != hostName) baseNames.push_back(networkHostName);
    if (!domainName.empty()) dnsSuffixes.push_back(domainName);
    return result;
}

void addAdapterSuffix(HostPlatform& platform, const char16_t* suffix, std::vector<std::string>& dnsSuffixes) {
    const int length = platform.wideTextLength(suffix);
    if (length <= 0) return;
    const size_t convertedSize = 2 * static_cast<size_t>(length) + 1;
    HeapBlock narrow(platform, platform.allocate(convertedSize + 1));
    if (!narrow) {
        std::fprintf(stderr, "%s: \"%s\" %s: %s\n", "err", "no memory", "fail to convert DNS Suffix",
                     printableWideText(suffix).c_str());
        return;
    }
    char* text = static_cast<char*>(narrow.get());
    size_t converted = 0;
    const int error = platform.wideToNarrow(&converted, text, convertedSize, suffix, convertedSize);
    if (error != 0) {
        std::fprintf(stderr, "%s: %d %s: %s\n", "err", error, "fail to convert DNS Suffix",
                     printableWideText(suffix).c_str());
        return;
    }
    dnsSuffixes.push_back(textIn(text, convertedSize));
}

void readAdapterSuffixes(HostPlatform& platform, unsigned long lastResult,
                         std::vector<std::string>& dnsSuffixes) {
    unsigned long size = kFirstAdapterBufferSize;
    int adapterStatus = 0;
    HeapBlock buffer(platform, nullptr);
    // The adapter list may grow between the size answer and the next query,
    // so an overflow is retried with the new size, a bounded number of times.
    for (int tries = 0; tries < kAdapterQueryTries;) {
        buffer.reset(platform.allocate(size));
        if (!buffer) {
            std::printf("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n");
            adapterStatus = kNoAdapterBuffer;
            break;
        }
        lastResult = platform.getAdaptersAddresses(AF_UNSPEC, kIncludePrefixFlag,
                                                   static_cast<AdapterAddresses*>(buffer.get()), &size);
        if (lastResult != kErrorBufferOverflow) break;
        buffer.reset(nullptr);
        ++tries;
    }
    if (adapterStatus == kNoAdapterBuffer || lastResult != kNoError) {
        if (lastResult == kErrorNoData)
            std::printf("\tNo addresses were found for the requested parameters\n");
        else
            std::printf("Call to GetAdaptersAddresses failed with error: %d ret: %d\n",
                        static_cast<int>(lastResult), adapterStatus);
        return;
    }
    for (const auto* adapter = static_cast<const AdapterAddresses*>(buffer.get()); adapter != nullptr;
         adapter = adapter->Next)
        addAdapterSuffix(platform, adapter->DnsSuffix, dnsSuffixes);
}

// The first label of a fully qualified name; a short name unchanged.
// Windows hands out short host names only; a Linux node name may be either.
std::string shortNameOf(const std::string& name) {
    const size_t dot = name.find('.');
    return dot == 0 || dot == std::string::npos ? name : name.substr(0, dot);
}

// Names the machine as Windows does: the short name, the name itself, and
// the short name joined with each suffix, so that no name carries a domain
// twice. For a short name this is the name and the name with each suffix.
void addNamesOf(const std::string& baseName, const std::vector<std::string>& dnsSuffixes, HostLists& lists) {
    const std::string shortName = shortNameOf(baseName);
    addHost(lists, shortName);
    addHost(lists, baseName);
    for (const std::string& suffix : dnsSuffixes) addHost(lists, shortName + "." + suffix);
}

// Adds the addresses of hostName and its fully qualified names: every base
// name joined with the domain name and each adapter's DNS suffix.
void resolveHostIdentity(HostPlatform& platform, const std::string& hostName, HostLists& lists) {
    std::vector<std::string> baseNames{hostName};
    std::vector<std::string> dnsSuffixes;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressInfoList results(platform);
    // A fully qualified node name may be known to the resolver only by its
    // short name, or the other way round: either gives the addresses.
    const std::string shortName = shortNameOf(hostName);
    if (platform.getAddressInfo(hostName.c_str(), hints, results.out()) != 0 &&
        (shortName == hostName || platform.getAddressInfo(shortName.c_str(), hints, results.out()) != 0))
        return;
    addResolvedAddresses(platform, results.head(), lists);

    const unsigned long lastResult = readNetworkParams(platform, hostName, baseNames, dnsSuffixes);
    readAdapterSuffixes(platform, lastResult, dnsSuffixes);

    for (const std::string& baseName : baseNames) addNamesOf(baseName, dnsSuffixes, lists);
}

}  // namespace

HostLists discoverLocalHosts() { return discoverLocalHosts(systemHostPlatform()); }

HostLists discoverLocalHosts(HostPlatform& platform) {
    HostLists lists;
    char hostName[kHostNameBufferSize] = {};
    if (platform.getHostName(hostName, kHostNameBufferSize) == 0) {
        const std::string name = textIn(hostName, sizeof hostName);
        addHost(lists, shortNameOf(name));
        addHost(lists, name);
        resolveHostIdentity(platform, name, lists);
    } else {
        const int socketError = platform.lastSocketError();
        const unsigned long systemError = platform.lastSystemError();
        std::fprintf(stderr, "error on get hostname: (%d|%d)\n", static_cast<int>(systemError), socketError);
    }
    addHost(lists, "localhost");
    addHost(lists, "127.0.0.1");
    return lists;
}

}  // namespace kelvo
