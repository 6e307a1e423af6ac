// The v3 extensions of issued certificates, described as library
// configuration text: a fixed template plus one subjectAltName line per host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cryptoenv/ossl_ptr.h"
#include "hosts/host_list.h"
#include "report/problem.h"

namespace kelvo {

// The section whose extensions every issued certificate receives.
inline constexpr const char* kExtensionSection = "default";

// value as configuration text that the parser reads back unchanged: quoted,
// so "#", "$" and blanks at either end stay literal, with line breaks
// written as escapes outside the quotes.
std::string quoteConfigValue(std::string_view value);

// address with each number's leading zeros dropped ("010.0.0.1" gives
// "10.0.0.1"), as every library version reads it: the 3.0 library read
// leading zeros as decimal, 3.5 refuses them. Only the extension text
// takes this form; the console shows the address as it was given.
std::string addressWithoutLeadingZeros(std::string_view address);

// The template followed by "DNS.n = name" for each name, then "IP.n = address"
// for each address (its numbers without leading zeros), each counter
// starting at 1.
std::string buildExtensionConfig(const std::vector<std::string>& names,
                                 const std::vector<std::string>& addresses);

// The subjectAltName form of every host name, in list order (toDnsName);
// refused with a line naming the first name that has none.
Outcome<std::vector<std::string>> convertHostNames(const std::vector<std::string>& names);

// text parsed as configuration.
Outcome<ConfPtr> loadExtensionConfig(const std::string& text);

// Builds the text for dnsNames and the addresses, parses it and test-applies
// its extensions.
Outcome<ConfPtr> prepareExtensionConfig(const HostLists& hosts, const std::vector<std::string>& dnsNames);

}  // namespace kelvo
