// The two host lists of a run: every name and IPv4 address that the issued
// certificate certifies, in the order they were first added.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kelvo {

struct HostLists {
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    // Each list's entries as compared (addHost), so that a repeat is found in
    // constant time however many hosts a run names.
    std::unordered_set<std::string> knownNames;
    std::unordered_set<std::string> knownAddresses;

    bool empty() const { return names.empty() && addresses.empty(); }
};

// True for exactly four dot-separated pieces of decimal digits, each at most
// 255 ("192.168.000.001" included); anything else, IPv6 text too, is a name.
bool isIPv4Address(std::string_view value);

// Appends value, as given, to the addresses or the names by its form, unless
// that list already holds the same host: ignoring ASCII letter case, and a
// name by its dNSName form (toDnsName), so that spellings of one
// internationalised name in any letter case, or as its A-labels, are one
// entry, the first one given.
void addHost(HostLists& lists, std::string_view value);

}  // namespace kelvo
