// The part of the POSIX platform file that its tests reach directly.
#pragma once

#include <string>

namespace kelvo {

// A resolver search entry as an adapter's DNS suffix: the C locale's 8-bit
// text, one byte for each character up to U+00FF. False with errno for an
// entry with a character beyond that.
bool suffixFromResolverEntry(const std::string& entry, std::string& suffix);

}  // namespace kelvo
