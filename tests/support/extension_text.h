// Extension configuration text (issue/extension_config.h) read with the
// library's configuration parser, as signing reads it.
#pragma once

#include <string>

#include "cryptoenv/ossl_ptr.h"

namespace kelvo::test {

// The parsed text; a text that does not parse fails the test, naming the
// line, and gives an empty configuration.
ConfPtr parseExtensionText(const std::string& text);

}  // namespace kelvo::test
