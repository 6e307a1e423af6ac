// The two process-wide host lists: every name and IPv4 address that the
// issued certificate certifies, in the order they were first added.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// Written only through addHost; the pipeline reads them afterwards.
extern std::vector<std::string> hostNames;
extern std::vector<std::string> hostAddresses;

// True for exactly four dot-separated pieces of decimal digits, each at most
// 255 ("192.168.000.001" included); anything else, IPv6 text too, is a name.
bool isIPv4Address(std::string_view value);

// Appends value to hostAddresses or hostNames by its form, unless that list
// already holds it ignoring ASCII letter case.
void addHost(std::string_view value);

// Empties both lists (a new run in the same process, as tests make).
void resetHostLists();

}  // namespace kelvo
