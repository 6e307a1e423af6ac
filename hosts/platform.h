// What the operating system says about the machine, as plain data. Each
// platform file makes its own calls (sizing their buffers, retrying, turning
// wide texts into 8-bit ones) and fills one MachineIdentity; the discovery
// logic turns that into host lists and console messages. Which names are
// resolved, in which order, is the discovery logic's too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

// The addresses one name resolved to: the text of each IPv4 result, in the
// resolver's order.
struct NameResolution {
    std::string name;
    bool resolved = false;
    std::vector<std::string> addresses;
};

// A step of the platform's queries that failed, with the numbers that the
// platform's own calls gave, which the console message about it prints: a
// Windows result or error code on Windows, an errno value on POSIX systems,
// where uname and the resolver stand for the network parameters and the
// resolver's search list for the adapter list.
struct PlatformFailure {
    enum class Kind {
        kHostName,             // error: the system's error number, socketsError: the sockets library's
                               // (POSIX: gethostname's errno for both)
        kNetworkParamsSizing,  // error: the sizing query's result
        kNetworkParamsMemory,  // no block for the network parameters
        kNetworkParams,        // error: the query's result (POSIX: uname's or res_ninit's errno)
        kAdapterMemory,        // no buffer for the adapter list; error: the last query's result
        kAdapterQuery,         // error: the adapter query's result
        kNoAdapterData,        // the adapter query found nothing to report (POSIX: no readable resolver)
        kSuffixMemory,         // no buffer for converting suffix
        kSuffixConversion,     // error: the conversion's error number for suffix
    };
    PlatformFailure(Kind failed, int errorNumber = 0, int socketsErrorNumber = 0, std::string suffixText = {})
        : kind(failed), error(errorNumber), socketsError(socketsErrorNumber), suffix(std::move(suffixText)) {}

    Kind kind;
    int error;
    int socketsError;
    std::string suffix;  // as the console shows it
};

struct MachineIdentity {
    // The configured host name; none when it could not be read.
    std::optional<std::string> hostName;
    // The names tried, in the order of namesToResolve, up to the first that
    // resolved. The network configuration below is read only once one did.
    std::vector<NameResolution> resolutions;
    // The network configuration's host name and domain name, either empty.
    std::string networkHostName;
    std::string domainName;
    // The adapters' DNS suffixes that are not empty, in the adapters' order.
    std::vector<std::string> dnsSuffixes;
    // In the order they happened.
    std::vector<PlatformFailure> failures;
};

// The platform's resolver for one name.
using NameResolver = std::function<NameResolution(const std::string& name)>;

// Resolves the names that give the machine's addresses, in this order until
// one resolves: identity's host name, then, for a fully qualified one, its
// short name. Each try goes to identity.resolutions; true when one resolved.
bool resolveMachineName(MachineIdentity& identity, const NameResolver& resolve);

// Asks the running system.
MachineIdentity readMachineIdentity();

}  // namespace kelvo
