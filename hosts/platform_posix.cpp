// The machine's identity on POSIX systems. The network configuration comes
// from the resolver: the node name stands for the configured host name, the
// resolver's default domain for the domain name, and each entry of its search
// list for one adapter's DNS suffix. Sockets need no start-up here.
#ifndef _WIN32

#include "hosts/platform_posix.h"

#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <iconv.h>

#include "hosts/name_resolution.h"
#include "hosts/platform.h"

namespace kelvo {

namespace {

using Kind = PlatformFailure::Kind;

constexpr size_t kHostNameBufferSize = 257;
constexpr size_t kAddressTextSize = 64;
// The network configuration's names keep at most this many bytes, as the
// Windows record that the console's messages come from holds them.
constexpr size_t kNetworkNameLength = 131;

// Exactly the characters up to U+00FF, one byte each: the "C" locale's rule.
constexpr const char* kCLocaleBytes = "ISO-8859-1";
constexpr const char* kUtf8 = "UTF-8";
constexpr const char* kUtf32 = "UTF-32";

struct IconvCloser {
    void operator()(void* descriptor) const { iconv_close(static_cast<iconv_t>(descriptor)); }
};
using IconvPtr = std::unique_ptr<void, IconvCloser>;

// Converts all of input; false with errno on an unconvertible sequence.
bool convertText(const char* to, const char* from, const std::string& input, std::string& output) {
    iconv_t descriptor = iconv_open(to, from);
    if (descriptor == reinterpret_cast<iconv_t>(-1)) return false;
    const IconvPtr conversion(descriptor);
    output.clear();
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char chunk[256];
    while (inLeft > 0) {
        char* out = chunk;
        size_t outLeft = sizeof chunk;
        const size_t result = iconv(descriptor, &in, &inLeft, &out, &outLeft);
        const int error = errno;
        output.append(chunk, sizeof chunk - outLeft);
        if (result == static_cast<size_t>(-1) && error != E2BIG) {
            errno = error;
            return false;
        }
    }
    return true;
}

NameResolution resolve(const std::string& name) {
    return resolveName(name, [](const addrinfo& result, std::string& text) {
        char addressText[kAddressTextSize] = {};
        if (getnameinfo(result.ai_addr, result.ai_addrlen, addressText, sizeof addressText, nullptr, 0,
                        NI_NUMERICHOST) != 0)
            return false;
        text = addressText;
        return true;
    });
}

struct ResolverConfiguration {
    std::string domainName;
    std::vector<std::string> searchList;
};

// The resolver library reads its configuration afresh for each state; its
// default domain is the domain line, the first search entry, or what it
// derives from the host name. False, with the errno value res_ninit left
// (0 where it set none), when the configuration cannot be read.
bool readResolverConfiguration(ResolverConfiguration& configuration) {
    struct __res_state state;
    std::memset(&state, 0, sizeof state);
    errno = 0;
    if (res_ninit(&state) != 0) return false;
    configuration.domainName = state.defdname;
    for (int i = 0; i < MAXDNSRCH && state.dnsrch[i] != nullptr; ++i)
        configuration.searchList.emplace_back(state.dnsrch[i]);
    res_nclose(&state);
    return true;
}

std::string networkName(const char* text) { return std::string(text).substr(0, kNetworkNameLength); }

// uname and the resolver stand for the network parameters, the resolver's
// search list for the adapter list. A failed uname leaves the names empty, a
// resolver that cannot be read the suffixes too; each failure is recorded as
// one of the step its call stands for, with that call's errno value.
void readNetworkConfiguration(MachineIdentity& identity) {
    utsname node;
    const bool haveNodeName = uname(&node) == 0;
    if (!haveNodeName) identity.failures.push_back({Kind::kNetworkParams, errno});
    ResolverConfiguration configuration;
    if (!readResolverConfiguration(configuration)) {
        if (haveNodeName) identity.failures.push_back({Kind::kNetworkParams, errno});
        identity.failures.push_back({Kind::kNoAdapterData});
        return;
    }
    if (haveNodeName) {
        identity.networkHostName = networkName(node.nodename);
        identity.domainName = networkName(configuration.domainName.c_str());
    }
    for (const std::string& entry : configuration.searchList) {
        if (entry.empty()) continue;
        std::string suffix;
        // The entry is already the console's text: UTF-8, as resolver files are.
        if (!suffixFromResolverEntry(entry, suffix))
            identity.failures.push_back({Kind::kSuffixConversion, errno, 0, entry});
        else
            identity.dnsSuffixes.push_back(suffix);
    }
}

}  // namespace

bool suffixFromResolverEntry(const std::string& entry, std::string& suffix) {
    // Bytes that are not UTF-8 stand for the characters of the same numbers.
    std::string characters;
    if (!convertText(kUtf32, kUtf8, entry, characters)) {
        suffix = entry;
        return true;
    }
    return convertText(kCLocaleBytes, kUtf8, entry, suffix);
}

MachineIdentity readMachineIdentity() {
    MachineIdentity identity;
    char hostName[kHostNameBufferSize] = {};
    if (gethostname(hostName, sizeof hostName - 1) != 0) {
        // One error number serves for both of the message's numbers.
        const int error = errno;
        identity.failures.push_back({Kind::kHostName, error, error});
        return identity;
    }
    identity.hostName = hostName;
    if (resolveMachineName(identity, resolve)) readNetworkConfiguration(identity);
    return identity;
}

}  // namespace kelvo

#endif  // _WIN32
