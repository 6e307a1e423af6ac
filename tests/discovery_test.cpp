/*
 * Runs discoverLocalHosts against a scripted platform and, outside Windows, checks the real POSIX
 * platform layer. A discovery case takes the workstation script, adjusts it, builds a
 * ScriptedPlatform from it and compares either the lists and printed text or the calls and
 * arguments the platform recorded. The scripted platform also keeps ledgers of its blocks and
 * resolver results, and discover() checks after each run that they are empty. The POSIX tests call
 * systemHostPlatform() directly; the resolver cases do so in a forked child with its own mounts
 * and host name, and are skipped where that cannot be set up.
 */
#include "hosts/discovery.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "hosts/host_list.h"
#include "hosts/platform.h"

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Discovery logic over a scripted platform that answers as Windows does.

constexpr int kWindowsIllegalSequence = 42;  // EILSEQ of the Windows C runtime
// Besides being a scripted failure, this is what the double returns, along with a test failure,
// when a query gets a buffer that it did not allocate or that is smaller than the size stated.
constexpr unsigned long kInvalidParameter = 87;
constexpr unsigned long kInsufficientBuffer = 122;
// The sizing call answers with this size and the test then expects one zero-filled block of
// exactly that many bytes. It has to cover the HostName and DomainName fields, which the double
// writes into that block.
constexpr unsigned long kNetworkParamsRecordSize = 648;
constexpr int kHostNotFound = 11001;  // WSAHOST_NOT_FOUND

// One resolver result. The family decides the address length the double reports. A
// conversionResult other than 0 is returned before any text is written, so the text of such an
// entry must not turn up in the lists.
struct ResolvedAddress {
    int family;
    std::string text;  // what the address-to-text conversion gives
    int conversionResult = 0;
};

// The result fields default to success, so a case sets only what it changes. The default list size
// of 2000 fits the first buffer discovery offers, which is 15000 bytes.
struct PlatformScript {
    int hostNameResult = 0;
    std::string hostName;
    int socketError = 0;
    unsigned long systemError = 0;

    // Fails every lookup, whatever the node; unresolvableNodes fails only the nodes it holds, so
    // that a second lookup under another name can still succeed.
    int resolveResult = 0;
    std::set<std::string> unresolvableNodes;  // fail as an unknown host
    std::vector<ResolvedAddress> addresses;

    // An overflow is the good answer here: a query without a buffer is expected to fail for want
    // of room and to give the size needed.
    unsigned long sizingResult = kErrorBufferOverflow;
    unsigned long paramsResult = kNoError;
    bool zeroedAllocationFails = false;
    std::string networkHostName;
    std::string domainName;

    // The size the adapter list needs at each query; the last one repeats.
    std::vector<unsigned long> adapterListSizes{2000};
    unsigned long adapterResult = kNoError;  // once the buffer is large enough
    std::vector<std::u16string> suffixes;

    // Only allocate() counts, not allocateZeroed(). In the workstation's run 1 is the adapter
    // buffer, 2 the text for corp.example and 3 that for home.example; when the adapter list needs
    // a second buffer, that one is number 2.
    std::set<int> failingAllocations;  // C runtime allocations, counted from 1
};

// The example of a typical office machine, which every case varies.
PlatformScript workstation() {
    PlatformScript script;
    script.hostName = "WS01";
    script.addresses = {{AF_INET6, "fe80::1"}, {AF_INET, "10.1.2.3"}, {AF_INET, "192.168.1.20"}};
    script.networkHostName = "WS01";
    script.domainName = "corp.example";
    // corp.example repeats the domain name and the last suffix is empty. The expected names, WS01,
    // WS01.corp.example, WS01.home.example and localhost, thus show that a repeated name is listed
    // once and that an empty suffix adds nothing.
    script.suffixes = {u"corp.example", u"home.example", u""};
    return script;
}

// blockSize is what allocate() gave for the buffer, or 0 when the buffer is not the start of a
// block it holds; the other two are the arguments as passed.
struct WideConversion {
    size_t blockSize;
    size_t bufferSize;
    size_t maxCount;
};

// Answers each call from the script, records what it was passed, and keeps
// account of every block and result list so that leaks show.
class ScriptedPlatform final : public HostPlatform {
public:
    explicit ScriptedPlatform(PlatformScript script) : script_(std::move(script)) {}
    // Frees what a run left behind, so that a leak is reported once, by
    // expectEverythingReleased(), and does not also spoil a run under a leak checker.
    ~ScriptedPlatform() override {
        for (auto& block : heapBlocks_) std::free(block.first);
        for (auto& block : zeroedBlocks_) std::free(block.first);
        delete[] addressNodes_;
    }

    // Holds the queries and GlobalAlloc, under their Windows names and in call order. Heap
    // allocations, conversions and releases are not recorded, so an expected call list leaves them
    // out.
    std::vector<std::string> calls;
    int hostNameLength = 0;
    // Overwritten by each lookup: after two lookups it holds the second node.
    std::string resolvedNode;
    addrinfo hints{};
    std::vector<unsigned long> offeredTextLengths;
    std::vector<unsigned long> offeredParamsSizes;
    std::vector<size_t> zeroedSizes;
    std::vector<std::pair<unsigned long, unsigned long>> adapterQueryFlags;  // family, flags
    std::vector<unsigned long> offeredAdapterSizes;
    std::vector<WideConversion> wideConversions;

    // To be called after discovery has returned and while the platform still exists, since the
    // destructor empties nothing but frees everything.
    void expectEverythingReleased() const {
        EXPECT_TRUE(heapBlocks_.empty()) << heapBlocks_.size() << " heap blocks left";
        EXPECT_TRUE(zeroedBlocks_.empty()) << zeroedBlocks_.size() << " zero-filled blocks left";
        EXPECT_EQ(addressNodes_, nullptr) << "resolver results not released";
    }

    int getHostName(char* buffer, int length) override {
        calls.push_back("gethostname");
        hostNameLength = length;
        // Looked at before anything is written, and also when the scripted query fails. The caller
        // has to own all length bytes of the buffer.
        if (std::any_of(buffer, buffer + length, [](char c) { return c != '\0'; }))
            ADD_FAILURE() << "host-name buffer not zero-filled";
        // A failed query leaves the buffer as it was, zero-filled.
        if (script_.hostNameResult != 0) return script_.hostNameResult;
        std::memcpy(buffer, script_.hostName.c_str(), script_.hostName.size() + 1);
        return 0;
    }
    int lastSocketError() override {
        calls.push_back("WSAGetLastError");
        return script_.socketError;
    }
    unsigned long lastSystemError() override {
        calls.push_back("GetLastError");
        return script_.systemError;
    }

    int getAddressInfo(const char* node, const addrinfo& givenHints, addrinfo** results) override {
        calls.push_back("getaddrinfo");
        resolvedNode = node;
        hints = givenHints;
        if (script_.resolveResult != 0) return script_.resolveResult;
        if (script_.unresolvableNodes.count(node) > 0) return kHostNotFound;
        const size_t count = script_.addresses.size();
        // Success without results gives null and holds nothing; releasing that null would be
        // reported as a release of results not held.
        if (count == 0) {
            *results = nullptr;
            return 0;
        }
        // The parentheses zero-fill the nodes, so fields not set below are null or 0. Node i
        // belongs to script address i, which is how addressToText() finds the text for an address.
        addressNodes_ = new AddressNode[count]();
        addressCount_ = count;
        for (size_t i = 0; i < count; ++i) {
            addrinfo& info = addressNodes_[i].info;
            info.ai_family = script_.addresses[i].family;
            info.ai_socktype = SOCK_STREAM;
            // Points into the same node, so the address lives exactly as long as the result list
            // and can be recognized later by its pointer.
            info.ai_addr = reinterpret_cast<sockaddr*>(&addressNodes_[i].address);
            info.ai_addr->sa_family = static_cast<decltype(info.ai_addr->sa_family)>(info.ai_family);
            info.ai_addrlen = info.ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            info.ai_next = i + 1 < count ? &addressNodes_[i + 1].info : nullptr;
        }
        *results = &addressNodes_[0].info;
        return 0;
    }
    void freeAddressInfo(addrinfo* results) override {
        // Only the head of the list is accepted, as with the real call, and only once: after the
        // release addressNodes_ is null and a second one fails the test.
        if (addressNodes_ == nullptr || results != &addressNodes_[0].info) {
            ADD_FAILURE() << "releases resolver results it does not hold";
            return;
        }
        delete[] addressNodes_;
        addressNodes_ = nullptr;
        addressCount_ = 0;
    }

    int addressToText(const sockaddr* address, size_t addressLength, char* text,
                      unsigned long* textLength) override {
        offeredTextLengths.push_back(*textLength);
        size_t index = 0;
        while (index < addressCount_ && addressNodes_[index].info.ai_addr != address) ++index;
        // The index is checked first, so that an unknown address, which ends the search at
        // addressCount_, never reads past the array.
        if (index == addressCount_ || addressLength != addressNodes_[index].info.ai_addrlen) {
            ADD_FAILURE() << "converts an address that the resolver did not give";
            return kSocketError;
        }
        const ResolvedAddress& resolved = script_.addresses[index];
        if (resolved.conversionResult != 0) return resolved.conversionResult;
        if (*textLength < resolved.text.size() + 1) {
            *textLength = static_cast<unsigned long>(resolved.text.size() + 1);
            return kSocketError;
        }
        std::memcpy(text, resolved.text.c_str(), resolved.text.size() + 1);
        *textLength = static_cast<unsigned long>(resolved.text.size() + 1);
        return 0;
    }

    unsigned long getNetworkParams(NetworkParams* record, unsigned long* size) override {
        calls.push_back("GetNetworkParams");
        offeredParamsSizes.push_back(*size);
        if (record == nullptr) {
            *size = kNetworkParamsRecordSize;
            return script_.sizingResult;
        }
        // The record must be the very pointer allocateZeroed() gave, with at least *size bytes
        // behind it; a block from allocate() is refused.
        const auto block = zeroedBlocks_.find(record);
        if (block == zeroedBlocks_.end() || block->second < *size) {
            ADD_FAILURE() << "network parameters queried into a buffer not sized for them";
            return kInvalidParameter;
        }
        if (script_.paramsResult != kNoError) return script_.paramsResult;
        // strncpy puts no terminator after a name it cuts. The last byte of the field is left
        // alone and is still zero from calloc, so the field ends properly all the same.
        std::strncpy(record->HostName, script_.networkHostName.c_str(), sizeof record->HostName - 1);
        std::strncpy(record->DomainName, script_.domainName.c_str(), sizeof record->DomainName - 1);
        return kNoError;
    }

    unsigned long getAdaptersAddresses(unsigned long family, unsigned long flags,
                                       AdapterAddresses* adapters, unsigned long* size) override {
        calls.push_back("GetAdaptersAddresses");
        adapterQueryFlags.emplace_back(family, flags);
        offeredAdapterSizes.push_back(*size);
        const auto block = heapBlocks_.find(adapters);
        if (block == heapBlocks_.end() || block->second < *size) {
            ADD_FAILURE() << "adapters queried into a buffer smaller than the size given";
            return kInvalidParameter;
        }
        // A scripted failure comes before the sizes are compared, so adapterListSizes plays no
        // part in such a case.
        if (script_.adapterResult != kNoError) return script_.adapterResult;
        // The current query is already in offeredAdapterSizes. With sizes 20000, 30000 and 40000
        // the third query gives min(3, 3) - 1 = 2, so 40000; with 20000 alone the second gives
        // min(2, 1) - 1 = 0, so 20000 again. The size list must not be empty, or the subtraction
        // would wrap.
        const size_t query = std::min(offeredAdapterSizes.size(), script_.adapterListSizes.size()) - 1;
        const unsigned long needed = script_.adapterListSizes[query];
        if (*size < needed) {
            *size = needed;
            return kErrorBufferOverflow;
        }
        const size_t count = script_.suffixes.size();
        // The entries are written as an array from the start of the buffer, so they have to fit
        // into the size the script claims for them.
        EXPECT_LE(count * sizeof(AdapterAddresses), needed);
        for (size_t i = 0; i < count; ++i) {
            // Points into the script's own string and copies nothing; it stays valid because the
            // platform owns its copy of the script.
            adapters[i].DnsSuffix = script_.suffixes[i].c_str();
            adapters[i].Next = i + 1 < count ? &adapters[i + 1] : nullptr;
        }
        return kNoError;
    }

    void* allocateZeroed(size_t size) override {
        // Recorded before the scripted failure, so the call list shows the attempt either way.
        calls.push_back("GlobalAlloc");
        zeroedSizes.push_back(size);
        if (script_.zeroedAllocationFails) return nullptr;
        void* block = std::calloc(1, size);
        zeroedBlocks_[block] = size;
        return block;
    }
    void freeZeroed(void* block) override { forget(zeroedBlocks_, block, "zero-filled"); }

    void* allocate(size_t size) override {
        // A failed request is counted too, so the numbers follow the requests, not the blocks
        // obtained. It enters no ledger, as there is nothing to release.
        if (script_.failingAllocations.count(++allocations_) > 0) return nullptr;
        void* block = std::malloc(size);
        heapBlocks_[block] = size;
        return block;
    }
    void release(void* block) override { forget(heapBlocks_, block, "heap"); }

    // Counts UTF-16 units, not characters, and takes a null text as empty.
    int wideTextLength(const char16_t* text) override {
        return text == nullptr ? 0 : static_cast<int>(std::char_traits<char16_t>::length(text));
    }

    // The "C" locale: one byte per unit up to U+00FF.
    int wideToNarrow(size_t* converted, char* buffer, size_t bufferSize, const char16_t* text,
                     size_t maxCount) override {
        // Recorded before any check, so that refused conversions appear as well.
        const auto block = heapBlocks_.find(buffer);
        wideConversions.push_back({block == heapBlocks_.end() ? 0 : block->second, bufferSize, maxCount});
        const std::u16string wide(text);
        // The whole text is looked at first: a refusal leaves both the buffer and *converted
        // untouched.
        if (std::any_of(wide.begin(), wide.end(), [](char16_t unit) { return unit > 0xFF; }))
            return kWindowsIllegalSequence;
        // The terminator needs room as well: corp.example has 12 units and needs 13 bytes.
        if (wide.size() + 1 > bufferSize) return ERANGE;
        // Runs up to and including the terminator. A unit such as U+00E9 becomes the single byte
        // E9.
        for (size_t i = 0; i <= wide.size(); ++i) buffer[i] = static_cast<char>(wide.c_str()[i]);
        *converted = wide.size() + 1;
        return 0;
    }

private:
    struct AddressNode {
        addrinfo info;
        sockaddr_in6 address;  // room for either family
    };

    static void forget(std::map<void*, size_t>& blocks, void* block, const char* kind) {
        // An erased entry cannot be released again, so a second release fails the test instead of
        // freeing the memory twice.
        if (blocks.erase(block) == 0) {
            ADD_FAILURE() << "releases a " << kind << " block it does not hold";
            return;
        }
        std::free(block);
    }

    PlatformScript script_;
    AddressNode* addressNodes_ = nullptr;
    size_t addressCount_ = 0;
    // Kept apart from the zero-filled blocks so that a block released through the wrong one of the
    // two functions is noticed.
    std::map<void*, size_t> heapBlocks_;
    std::map<void*, size_t> zeroedBlocks_;
    int allocations_ = 0;
};

struct Outcome {
    Texts names;
    Texts addresses;
    std::string out;
    std::string err;
};

class Discovery : public ::testing::Test {
protected:
    // Both captures end before anything is compared, so the test's own messages go to the real
    // streams. The platform has to be fresh, because its records and counters add up over runs.
    static Outcome discover(ScriptedPlatform& platform) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const HostLists lists = discoverLocalHosts(platform);
        Outcome outcome;
        outcome.out = testing::internal::GetCapturedStdout();
        outcome.err = testing::internal::GetCapturedStderr();
        outcome.names = lists.names;
        outcome.addresses = lists.addresses;
        platform.expectEverythingReleased();
        return outcome;
    }
};

TEST_F(Discovery, ListsAndMessagesFollowWhatThePlatformAnswers) {
    const Texts workstationNames{"WS01", "WS01.corp.example", "WS01.home.example", "localhost"};
    // What remains when the adapter query gives no suffix: the domain still comes from the network
    // parameters.
    const Texts domainOnlyNames{"WS01", "WS01.corp.example", "localhost"};
    const Texts workstationAddresses{"10.1.2.3", "192.168.1.20", "127.0.0.1"};
    // What remains when the network parameters fail. Those cases offer home.example as the only
    // suffix, so a name in corp.example could come only from the failed query.
    const Texts adapterOnlyNames{"WS01", "WS01.home.example", "localhost"};

    const struct {
        const char* name;
        // A plain function pointer: the lambdas below may not capture anything, and can use only
        // constants and their argument.
        void (*adjust)(PlatformScript&);
        Texts names;
        Texts addresses;
        std::string out;
        std::string err;
    } cases[] = {
        {"typical workstation", [](PlatformScript&) {}, workstationNames, workstationAddresses, "", ""},
        {"host-name query fails",
         [](PlatformScript& s) {
             // Two different error numbers show which goes where: the system error 6 is printed
             // before the bar, the socket error 10093 after it.
             s.hostNameResult = -1;
             s.socketError = 10093;
             s.systemError = 6;
         },
         {"localhost"}, {"127.0.0.1"}, "", "error on get hostname: (6|10093)\n"},
        {"resolution fails", [](PlatformScript& s) { s.resolveResult = kHostNotFound; }, {"WS01", "localhost"},
         {"127.0.0.1"}, "", ""},
        {"unusable results skipped",
         [](PlatformScript& s) {
             s.addresses = {{AF_INET, "0.0.0.0"},
                            {AF_INET6, "::1"},
                            {AF_INET, "10.9.9.9", kSocketError},
                            {AF_INET, ""},
                            {AF_INET6, "fe80::2"}};
         },
         workstationNames, {"127.0.0.1"}, "", ""},
        {"loopback stays at its resolver position",
         [](PlatformScript& s) {
             s.addresses = {{AF_INET, "10.0.0.5"}, {AF_INET, "127.0.0.1"}, {AF_INET, "10.0.0.6"}};
         },
         workstationNames, {"10.0.0.5", "127.0.0.1", "10.0.0.6"}, "", ""},
        {"addresses of growing text length",
         [](PlatformScript& s) {
             s.addresses = {{AF_INET, "1.2.3.4"}, {AF_INET, "10.20.30.40"}, {AF_INET, "192.168.100.200"}};
         },
         workstationNames, {"1.2.3.4", "10.20.30.40", "192.168.100.200", "127.0.0.1"}, "", ""},
        {"network host name differs",
         [](PlatformScript& s) {
             // The second host name goes through the same domain and suffix as the first, and its
             // group follows the first one complete, before localhost.
             s.networkHostName = "WS01-NET";
             s.suffixes = {u"home.example"};
         },
         {"WS01", "WS01.corp.example", "WS01.home.example", "WS01-NET", "WS01-NET.corp.example",
          "WS01-NET.home.example", "localhost"},
         workstationAddresses, "", ""},
        {"network host name differs only in case", [](PlatformScript& s) { s.networkHostName = "ws01"; },
         workstationNames, workstationAddresses, "", ""},
        {"network host name empty", [](PlatformScript& s) { s.networkHostName = ""; }, workstationNames,
         workstationAddresses, "", ""},
        {"no domain and only empty suffixes",
         [](PlatformScript& s) {
             s.domainName = "";
             s.suffixes = {u"", u""};
         },
         {"WS01", "localhost"}, workstationAddresses, "", ""},
        {"one suffix three times", [](PlatformScript& s) { s.suffixes = {u"corp.example", u"corp.example"}; },
         domainOnlyNames, workstationAddresses, "", ""},
        {"suffix beyond U+00FF",
         [](PlatformScript& s) { s.suffixes = {u"corp.example", u"\u4f8b.example", u"home.example"}; },
         workstationNames, workstationAddresses, "",
         "err: 42 fail to convert DNS Suffix: " + printableWideText(u"\u4f8b.example") + "\n"},
        {"adapter list outgrows the first buffer", [](PlatformScript& s) { s.adapterListSizes = {20000}; },
         workstationNames, workstationAddresses, "", ""},
        {"adapter list overflows three times",
         [](PlatformScript& s) { s.adapterListSizes = {20000, 30000, 40000}; }, domainOnlyNames,
         workstationAddresses, "Call to GetAdaptersAddresses failed with error: 111 ret: 0\n", ""},
        {"no adapter data", [](PlatformScript& s) { s.adapterResult = kErrorNoData; }, domainOnlyNames,
         workstationAddresses, "\tNo addresses were found for the requested parameters\n", ""},
        {"adapter query fails", [](PlatformScript& s) { s.adapterResult = kInvalidParameter; },
         domainOnlyNames, workstationAddresses,
         "Call to GetAdaptersAddresses failed with error: 87 ret: 0\n", ""},
        {"network parameters sizing fails",
         [](PlatformScript& s) {
             s.sizingResult = kInvalidParameter;
             s.suffixes = {u"home.example"};
         },
         adapterOnlyNames, workstationAddresses, "GetNetworkParams sizing failed with error 87\n", ""},
        {"network parameters query fails",
         [](PlatformScript& s) {
             s.paramsResult = kInsufficientBuffer;
             s.suffixes = {u"home.example"};
         },
         adapterOnlyNames, workstationAddresses, "GetNetworkParams failed with error 122\n", ""},
        {"network parameters buffer not obtained",
         [](PlatformScript& s) {
             s.zeroedAllocationFails = true;
             s.suffixes = {u"home.example"};
         },
         adapterOnlyNames, workstationAddresses, "Memory allocation error\n", ""},
        {"first adapter buffer not obtained", [](PlatformScript& s) { s.failingAllocations = {1}; },
         domainOnlyNames, workstationAddresses,
         "Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n"
         "Call to GetAdaptersAddresses failed with error: 0 ret: -1\n",
         ""},
        {"adapter buffer not obtained after a network parameters failure",
         [](PlatformScript& s) {
             // The error printed for the failed allocation is the one left from the earlier step:
             // 87 after the sizing failure here, 0 in the case above, where nothing had failed
             // before. The -1 after ret marks the missing buffer.
             s.sizingResult = kInvalidParameter;
             s.failingAllocations = {1};
         },
         {"WS01", "localhost"}, workstationAddresses,
         "GetNetworkParams sizing failed with error 87\n"
         "Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n"
         "Call to GetAdaptersAddresses failed with error: 87 ret: -1\n",
         ""},
        {"adapter buffer not obtained for the second try",
         [](PlatformScript& s) {
             // The first buffer is obtained and overflows, which leaves error 111; the request for
             // 20000 bytes then fails, so the line shows 111 together with ret -1.
             s.adapterListSizes = {20000};
             s.failingAllocations = {2};
         },
         domainOnlyNames, workstationAddresses,
         "Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n"
         "Call to GetAdaptersAddresses failed with error: 111 ret: -1\n",
         ""},
        // A Linux node name may be fully qualified: the machine is named as
        // Windows names it, and either name may give the addresses.
        {"fully qualified host name",
         [](PlatformScript& s) { s.hostName = s.networkHostName = "WS01.corp.example"; },
         workstationNames, workstationAddresses, "", ""},
        {"fully qualified host name in another domain",
         [](PlatformScript& s) { s.hostName = s.networkHostName = "WS01.lab.example"; },
         {"WS01", "WS01.lab.example", "WS01.corp.example", "WS01.home.example", "localhost"},
         workstationAddresses, "", ""},
        {"fully qualified host name known only by its short name",
         [](PlatformScript& s) {
             // Only the full name is unknown, so the addresses expected here can come only from a
             // second lookup under WS01.
             s.hostName = s.networkHostName = "WS01.corp.example";
             s.unresolvableNodes = {"WS01.corp.example"};
         },
         workstationNames, workstationAddresses, "", ""},
        {"fully qualified host name, neither name resolves",
         [](PlatformScript& s) {
             // After two failed lookups the adapters are not asked, so home.example is missing;
             // the name in corp.example comes from the host name itself.
             s.hostName = s.networkHostName = "WS01.corp.example";
             s.unresolvableNodes = {"WS01.corp.example", "WS01"};
         },
         {"WS01", "WS01.corp.example", "localhost"}, {"127.0.0.1"}, "", ""},
        {"suffix buffer not obtained",
         [](PlatformScript& s) { s.failingAllocations = {3}; },  // adapters, corp, home
         domainOnlyNames, workstationAddresses, "",
         "err: \"no memory\" fail to convert DNS Suffix: home.example\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new script and platform for each case, so no adjustment, record or allocation count
        // carries over.
        PlatformScript script = workstation();
        c.adjust(script);
        ScriptedPlatform platform(script);
        const Outcome outcome = discover(platform);
        // All four are compared even when one differs, which shows in one run whether lists and
        // messages moved together.
        EXPECT_EQ(outcome.names, c.names);
        EXPECT_EQ(outcome.addresses, c.addresses);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST_F(Discovery, AsksNothingMoreAfterAFailedNameQuery) {
    // The whole call list is compared, so a query too many fails as well as a missing one. A host
    // name without a dot is looked up once, a fully qualified one twice.
    const struct {
        const char* name;
        void (*adjust)(PlatformScript&);
        std::vector<std::string> calls;
    } cases[] = {
        {"host-name query fails", [](PlatformScript& s) { s.hostNameResult = -1; },
         {"gethostname", "WSAGetLastError", "GetLastError"}},
        {"resolution fails", [](PlatformScript& s) { s.resolveResult = kHostNotFound; },
         {"gethostname", "getaddrinfo"}},
        {"neither name of a fully qualified host resolves",
         [](PlatformScript& s) {
             s.hostName = "WS01.corp.example";
             s.resolveResult = kHostNotFound;
         },
         {"gethostname", "getaddrinfo", "getaddrinfo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformScript script = workstation();
        c.adjust(script);
        ScriptedPlatform platform(script);
        discover(platform);
        EXPECT_EQ(platform.calls, c.calls);
    }
}

TEST_F(Discovery, PassesEachCallWhatItExpects) {
    PlatformScript script = workstation();
    // More than the first buffer holds, so the run also shows the arguments of a second adapter
    // query.
    script.adapterListSizes = {20000};
    ScriptedPlatform platform(script);
    discover(platform);

    EXPECT_EQ(platform.hostNameLength, 257);
    EXPECT_EQ(platform.resolvedNode, "WS01");
    EXPECT_EQ(platform.hints.ai_family, AF_UNSPEC);
    EXPECT_EQ(platform.hints.ai_socktype, SOCK_STREAM);
    EXPECT_EQ(platform.hints.ai_protocol, 0);
    EXPECT_EQ(platform.hints.ai_flags, 0);
    // The IPv6 result is never converted; each IPv4 one gets the whole buffer.
    EXPECT_EQ(platform.offeredTextLengths, (std::vector<unsigned long>{64, 64}));
    // Sizing call without a buffer, then a buffer of the size it asked for.
    EXPECT_EQ(platform.offeredParamsSizes, (std::vector<unsigned long>{0, kNetworkParamsRecordSize}));
    // One allocation, of exactly the size the sizing call gave.
    EXPECT_EQ(platform.zeroedSizes, (std::vector<size_t>{kNetworkParamsRecordSize}));
    EXPECT_EQ(platform.offeredAdapterSizes, (std::vector<unsigned long>{15000, 20000}));
    for (const auto& flags : platform.adapterQueryFlags) {
        EXPECT_EQ(flags.first, static_cast<unsigned long>(AF_UNSPEC));
        EXPECT_EQ(flags.second, kIncludePrefixFlag);
    }
    // Two non-empty suffixes of 12 units each: 2n + 2 bytes, 2n + 1 offered.
    ASSERT_EQ(platform.wideConversions.size(), 2u);
    for (const WideConversion& conversion : platform.wideConversions) {
        EXPECT_EQ(conversion.blockSize, 26u);
        EXPECT_EQ(conversion.bufferSize, 25u);
        EXPECT_EQ(conversion.maxCount, 25u);
    }
}

TEST_F(Discovery, OverflowsAreRetriedWithTheSizeAskedForAtMostThreeTimes) {
    // Discovery offers 15000 first. A list of exactly 15000 bytes fits, and one of 15001 costs a
    // second query. In the last case the third query offers 25000 while 30000 are needed, and no
    // fourth follows.
    const struct {
        std::vector<unsigned long> listSizes;
        std::vector<unsigned long> offered;
    } cases[] = {
        {{15000}, {15000}},
        {{15001}, {15000, 15001}},
        {{20000, 25000}, {15000, 20000, 25000}},
        {{20000, 25000, 30000}, {15000, 20000, 25000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered.size());
        PlatformScript script = workstation();
        script.adapterListSizes = c.listSizes;
        ScriptedPlatform platform(script);
        discover(platform);
        EXPECT_EQ(platform.offeredAdapterSizes, c.offered);
    }
}

#ifndef _WIN32
// ---------------------------------------------------------------------------
// The POSIX platform layer.

TEST(PosixHostPlatform, ConvertsSuffixesByTheCLocaleRule) {
    HostPlatform& platform = systemHostPlatform();
    const struct {
        const char16_t* suffix;
        int error;
        // Not compared for a suffix that is refused.
        const char* narrow;
    } cases[] = {
        {u"corp.example", 0, "corp.example"},
        {u"caf\u00e9.example", 0, "caf\xe9.example"},
        {u"\u00ff", 0, "\xff"},
        {u"\u0100.example", EILSEQ, ""},
        {u"corp.\u4f8b", EILSEQ, ""},
        {u"\U0001F600.example", EILSEQ, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(printableWideText(c.suffix));
        // The same 2n + 1 that discovery passes: "corp.example" has 12 units and gives 25.
        const size_t size = 2 * std::char_traits<char16_t>::length(c.suffix) + 1;
        // Filled with x so that a missing terminator shows, with one byte beyond the size passed.
        std::vector<char> buffer(size + 1, 'x');
        // A value no case expects, so a conversion that forgets to set it is noticed.
        size_t converted = 99;
        EXPECT_EQ(platform.wideToNarrow(&converted, buffer.data(), size, c.suffix, size), c.error);
        if (c.error != 0) continue;
        EXPECT_STREQ(buffer.data(), c.narrow);
        EXPECT_EQ(converted, std::strlen(c.narrow) + 1);
    }
    EXPECT_EQ(platform.wideTextLength(nullptr), 0);
    EXPECT_EQ(platform.wideTextLength(u""), 0);
    // The emoji lies beyond U+FFFF and takes two units, the letter one.
    EXPECT_EQ(platform.wideTextLength(u"\U0001F600a"), 3);
}

// Printing refuses nothing, unlike the conversion above: characters beyond U+00FF come out in
// UTF-8, a lone surrogate as a question mark and a null suffix as empty text.
TEST(PosixHostPlatform, PrintsSuffixesAsUtf8) {
    const struct {
        const char16_t* suffix;
        const char* printed;
    } cases[] = {
        {u"corp.example", "corp.example"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\u4f8b.example", "\xe4\xbe\x8b.example"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {u"a\xD800" u"b", "a?b"},  // a lone surrogate is no text
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(printableWideText(c.suffix), c.printed);
    }
}

TEST(PosixHostPlatform, WritesNumericAddressText) {
    HostPlatform& platform = systemHostPlatform();
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    // Socket addresses hold their bytes in network order, hence htonl: C0 A8 01 14 is
    // 192.168.1.20.
    v4.sin_addr.s_addr = htonl(0xC0A80114);  // 192.168.1.20, port 0
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr.s6_addr[15] = 1;

    char text[64];
    unsigned long length = sizeof text;
    ASSERT_EQ(platform.addressToText(reinterpret_cast<sockaddr*>(&v4), sizeof v4, text, &length), 0);
    EXPECT_STREQ(text, "192.168.1.20");
    // Twelve characters and the terminator.
    EXPECT_EQ(length, 13u);
    // The call before left 13 in it, so the full size is set again.
    length = sizeof text;
    ASSERT_EQ(platform.addressToText(reinterpret_cast<sockaddr*>(&v6), sizeof v6, text, &length), 0);
    EXPECT_STREQ(text, "::1");
    // Too short for the 13 bytes needed: the call has to fail rather than cut the text.
    length = 5;
    EXPECT_EQ(platform.addressToText(reinterpret_cast<sockaddr*>(&v4), sizeof v4, text, &length),
              kSocketError);
}

// Runs report() in a child process with its own mount and host-name
// namespaces, where resolvConf is bind-mounted on /etc/resolv.conf and the
// host name is set; gives what report() returned, or nothing where the
// namespaces cannot be made (needs root).
std::optional<std::string> inControlledResolver(const std::string& resolvConf, const std::string& hostName,
                                                std::string (*report)()) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the
    // X's.
    char path[] = "/tmp/discovery-resolv-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return std::nullopt;
    }
    const bool written =
        write(file, resolvConf.data(), resolvConf.size()) == static_cast<ssize_t>(resolvConf.size());
    close(file);
    int channel[2];
    // When the write failed, pipe is not called, so no descriptor is left to close on this path.
    if (!written || pipe(channel) != 0) {
        unlink(path);
        ADD_FAILURE() << "cannot set up the child";
        return std::nullopt;
    }
    // Tells a child that may not make namespaces from one that ran; it has to differ from 0 and 1,
    // the statuses used after the report.
    constexpr int kNoNamespaces = 77;
    // The namespaces and the host name change in the child alone; the test process keeps its own
    // and can go on to the next case.
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // The order matters: first the new namespaces, then all mounts made private, and only then
        // the bind mount. With shared mounts the bind would spread back and cover the machine's
        // own resolv.conf. The host name is set last, inside the new namespace.
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            sethostname(hostName.c_str(), hostName.size()) != 0)
            _exit(kNoNamespaces);
        const std::string text = report();
        const bool sent = write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        // _exit skips the exit handlers and the stream buffers copied from the parent, which would
        // otherwise be run and written a second time.
        _exit(sent ? 0 : 1);
    }
    // While the parent holds this end open, its read below would never see the end of the data.
    close(channel[1]);
    std::string text;
    char chunk[512];
    // Read to the end before waiting: a child blocked on a full pipe could not exit, and both
    // would wait forever.
    for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Removed only after the child has ended, because the child mounts the file by this path.
    unlink(path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaces) return std::nullopt;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return text;
}

// What the POSIX layer reports of the network configuration: a line with the
// host and domain names, then a line for each adapter's suffix with the result
// of converting it; plus a line for each answer that breaks a call's contract.
std::string reportNetworkConfiguration() {
    HostPlatform& platform = systemHostPlatform();
    std::string report;
    // The function runs in the forked child, where a test expectation would be lost to the parent.
    // A broken contract therefore becomes a line of the text, and the comparison in the parent
    // fails on it.
    const auto expect = [&report](bool held, const char* what) {
        if (!held) report += std::string("broken: ") + what + "\n";
    };

    unsigned long size = 0;
    expect(platform.getNetworkParams(nullptr, &size) == kErrorBufferOverflow, "params sizing result");
    expect(size >= sizeof(NetworkParams), "params size");
    // Never smaller than the record, even if the size just reported is wrong, so the next call can
    // fill it and the check can still be reported.
    std::vector<char> paramsBuffer(std::max<size_t>(size, sizeof(NetworkParams)));
    auto* params = reinterpret_cast<NetworkParams*>(paramsBuffer.data());
    expect(platform.getNetworkParams(params, &size) == kNoError, "params result");
    report += std::string(params->HostName) + " [" + params->DomainName + "]\n";
    char hostName[257] = {};
    expect(platform.getHostName(hostName, sizeof hostName) == 0, "host-name result");
    expect(std::strcmp(hostName, params->HostName) == 0, "host name");

    const auto queryAdapters = [&platform](AdapterAddresses* adapters, unsigned long* adapterSize) {
        return platform.getAdaptersAddresses(AF_UNSPEC, kIncludePrefixFlag, adapters, adapterSize);
    };
    size = 0;
    expect(queryAdapters(nullptr, &size) == kErrorBufferOverflow, "adapters sizing result");
    const unsigned long needed = size;
    // Elements of the strictest ordinary alignment, since the buffer is used as a list of
    // structures. The division rounds down and the added element makes up for it.
    std::vector<std::max_align_t> adapterBuffer(needed / sizeof(std::max_align_t) + 1);
    auto* adapters = reinterpret_cast<AdapterAddresses*>(adapterBuffer.data());
    // One byte less than asked for is the closest a buffer can come without being enough. The
    // refusal has to give the full size again, and the query after it uses that value.
    size = needed - 1;
    expect(queryAdapters(adapters, &size) == kErrorBufferOverflow, "adapters result one byte short");
    expect(size == needed, "adapters size asked again");
    // Without a good answer the buffer holds no list to walk, so the report ends here.
    if (queryAdapters(adapters, &size) != kNoError) return report + "broken: adapters result\n";
    for (const AdapterAddresses* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
        // A null or empty suffix gives 1, just the terminator; that is how the loopback adapter
        // yields the line " 0".
        const size_t bufferSize = 2 * static_cast<size_t>(platform.wideTextLength(adapter->DnsSuffix)) + 1;
        std::vector<char> narrow(bufferSize + 1);
        size_t converted = 0;
        const int error =
            platform.wideToNarrow(&converted, narrow.data(), bufferSize, adapter->DnsSuffix, bufferSize);
        report += printableWideText(adapter->DnsSuffix) + " " + std::to_string(error) + "\n";
    }
    return report;
}

TEST(PosixHostPlatform, ReportsTheResolverConfiguration) {
    // The number of EILSEQ differs between systems, so the expected text is built from the
    // constant. In the last case U+4F8B is refused with it, while U+00E9 is within the one-byte
    // range and gives 0.
    const std::string illegal = std::to_string(EILSEQ);
    const struct {
        const char* name;
        const char* resolvConf;
        const char* hostName;
        std::string report;
    } cases[] = {
        {"domain line", "domain corp.example\nnameserver 127.0.0.1\n", "ws01",
         "ws01 [corp.example]\ncorp.example 0\n"},
        {"search list", "search corp.example home.example\nnameserver 127.0.0.1\n", "ws01",
         "ws01 [corp.example]\ncorp.example 0\nhome.example 0\n"},
        {"the later of domain and search wins", "domain a.example\nsearch b.example c.example\n", "ws01",
         "ws01 [b.example]\nb.example 0\nc.example 0\n"},
        {"domain taken from the host name", "nameserver 127.0.0.1\n", "ws01.lab.example",
         "ws01.lab.example [lab.example]\nlab.example 0\n"},
        // The loopback adapter, without a suffix, stands alone.
        {"no domain at all", "nameserver 127.0.0.1\n", "ws01", "ws01 []\n 0\n"},
        {"search entries beyond ASCII", "search corp.example \xe4\xbe\x8b.example caf\xc3\xa9.example\n",
         "ws01",
         "ws01 [corp.example]\ncorp.example 0\n"
         "\xe4\xbe\x8b.example " + illegal + "\n"
         "caf\xc3\xa9.example 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> report =
            inControlledResolver(c.resolvConf, c.hostName, reportNetworkConfiguration);
        // Leaves the whole test, as the other cases would meet the same refusal.
        if (!report) GTEST_SKIP() << "needs private mount and host-name namespaces (root)";
        EXPECT_EQ(*report, c.report);
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace kelvo
