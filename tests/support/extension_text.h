// Extension configuration text (issue/extension_config.h) read with the
// library's configuration parser, as signing reads it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <openssl/conf.h>

#include "cryptoenv/ossl_ptr.h"

namespace kelvo::test {

// The parsed text; a text that does not parse fails the test, naming the
// line, and gives an empty configuration.
ConfPtr parseExtensionText(const std::string& text);

using SectionEntries = std::vector<std::pair<std::string, std::string>>;

// name = value pairs of one section, in order; none for a missing section.
// Header-only: the fuzzers, which link no test framework, read it too.
inline SectionEntries sectionEntries(CONF* config, const char* section) {
    SectionEntries entries;
    STACK_OF(CONF_VALUE)* values = NCONF_get_section(config, section);
    for (int i = 0; values != nullptr && i < sk_CONF_VALUE_num(values); ++i) {
        const CONF_VALUE* value = sk_CONF_VALUE_value(values, i);
        entries.emplace_back(value->name, value->value);
    }
    return entries;
}

}  // namespace kelvo::test
