// The part of the POSIX platform file that its tests reach directly.
#pragma once

#include <string>

namespace kelvo {

// A resolver search entry as an adapter's DNS suffix: the C locale's 8-bit
// text, one byte for each character up to U+00FF. Gives 0, or the error
// number for an entry with a character beyond that.
int suffixFromResolverEntry(const std::string& entry, std::string& suffix);

}  // namespace kelvo
