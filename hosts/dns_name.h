// The name that a certificate's subjectAltName carries for a host name. A
// dNSName is an IA5String, ASCII only (RFC 5280 section 4.2.1.6), so an
// internationalised name goes there as its A-label form (RFC 5280 section
// 7.2, RFC 8399), which clients compare with the name they look up.
#pragma once

#include <string>
#include <string_view>

#include "report/problem.h"

namespace kelvo {

// An ASCII name as it is, byte for byte; any other name as the A-labels of
// IDNA 2008 with the Unicode TR46 non-transitional mapping (so "Bücher" and
// "bücher" give one name, and "ß" stays a letter of its own). Refused for a
// name that has no such form: not UTF-8, characters IDNA 2008 disallows, a
// label breaking the bidi rule, a label too long: -3, with a line naming the
// host and the IDNA library's reason.
Outcome<std::string> toDnsName(std::string_view hostName);

}  // namespace kelvo
