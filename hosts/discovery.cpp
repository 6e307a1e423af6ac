#include "hosts/discovery.h"

#include <string>
#include <utility>
#include <vector>

namespace kelvo {

namespace {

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

const NameResolution* firstResolved(const std::vector<NameResolution>& resolutions) {
    for (const NameResolution& resolution : resolutions)
        if (resolution.resolved) return &resolution;
    return nullptr;
}

// The console's words for each failure, as the platform's own tools word them.
void describeFailure(const PlatformFailure& failure, std::vector<Message>& messages) {
    using Kind = PlatformFailure::Kind;
    const std::string errorText = std::to_string(failure.error);
    switch (failure.kind) {
    case Kind::kHostName:
        messages.push_back({Channel::kError, "error on get hostname: (" + errorText + "|" +
                                                 std::to_string(failure.socketsError) + ")\n"});
        return;
    case Kind::kNetworkParamsSizing:
        messages.push_back({Channel::kOutput, "GetNetworkParams sizing failed with error " + errorText + "\n"});
        return;
    case Kind::kNetworkParamsMemory:
        messages.push_back({Channel::kOutput, "Memory allocation error\n"});
        return;
    case Kind::kNetworkParams:
        messages.push_back({Channel::kOutput, "GetNetworkParams failed with error " + errorText + "\n"});
        return;
    case Kind::kAdapterMemory:
        messages.push_back({Channel::kOutput, "Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n"});
        messages.push_back({Channel::kOutput, "Call to GetAdaptersAddresses failed with error: " + errorText +
                                                  " ret: -1\n"});
        return;
    case Kind::kAdapterQuery:
        messages.push_back({Channel::kOutput, "Call to GetAdaptersAddresses failed with error: " + errorText +
                                                  " ret: 0\n"});
        return;
    case Kind::kNoAdapterData:
        messages.push_back({Channel::kOutput, "\tNo addresses were found for the requested parameters\n"});
        return;
    case Kind::kSuffixMemory:
        messages.push_back(
            {Channel::kError, "err: \"no memory\" fail to convert DNS Suffix: " + failure.suffix + "\n"});
        return;
    case Kind::kSuffixConversion:
        messages.push_back(
            {Channel::kError, "err: " + errorText + " fail to convert DNS Suffix: " + failure.suffix + "\n"});
        return;
    }
}

// Adds the resolved addresses and the fully qualified names: every base name
// joined with the domain name and each adapter's DNS suffix.
void addIdentity(const MachineIdentity& identity, const std::string& hostName, HostLists& lists) {
    const NameResolution* resolution = firstResolved(identity.resolutions);
    // A machine whose name resolves nowhere is known by that name alone.
    if (resolution == nullptr) return;
    for (const std::string& address : resolution->addresses)
        if (!address.empty() && address != "0.0.0.0") addHost(lists, address);

    std::vector<std::string> baseNames{hostName};
    // Exact comparison: a name differing only in case is dropped by addHost.
    if (!identity.networkHostName.empty() && identity.networkHostName != hostName)
        baseNames.push_back(identity.networkHostName);
    std::vector<std::string> dnsSuffixes;
    if (!identity.domainName.empty()) dnsSuffixes.push_back(identity.domainName);
    for (const std::string& suffix : identity.dnsSuffixes)
        if (!suffix.empty()) dnsSuffixes.push_back(suffix);

    for (const std::string& baseName : baseNames) addNamesOf(baseName, dnsSuffixes, lists);
}

}  // namespace

bool resolveMachineName(MachineIdentity& identity, const NameResolver& resolve) {
    // A fully qualified node name may be known to the resolver only by its
    // short name, or the other way round: either gives the addresses.
    std::vector<std::string> names{*identity.hostName};
    const std::string shortName = shortNameOf(*identity.hostName);
    if (shortName != names.front()) names.push_back(shortName);
    for (const std::string& name : names) {
        identity.resolutions.push_back(resolve(name));
        if (identity.resolutions.back().resolved) return true;
    }
    return false;
}

DiscoveredHosts discoverHosts(const MachineIdentity& identity) {
    DiscoveredHosts discovered;
    if (identity.hostName) {
        addHost(discovered.lists, shortNameOf(*identity.hostName));
        addHost(discovered.lists, *identity.hostName);
        addIdentity(identity, *identity.hostName, discovered.lists);
    }
    for (const PlatformFailure& failure : identity.failures) describeFailure(failure, discovered.messages);
    addHost(discovered.lists, "localhost");
    addHost(discovered.lists, "127.0.0.1");
    return discovered;
}

DiscoveredHosts discoverLocalHosts() { return discoverHosts(readMachineIdentity()); }

}  // namespace kelvo
