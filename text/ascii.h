// ASCII-only text rules, the same wherever a name is compared or checked:
// bytes 0x80 and up are never letters here, so UTF-8 text passes through
// unchanged and no locale decides anything.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kelvo::ascii {

inline bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

inline char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// text with A to Z as a to z, every other byte as it is.
inline std::string foldedCase(std::string_view text) {
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(), foldCase);
    return folded;
}

inline bool equalIgnoringCase(std::string_view first, std::string_view second) {
    return first.size() == second.size() &&
           std::equal(first.begin(), first.end(), second.begin(),
                      [](char a, char b) { return foldCase(a) == foldCase(b); });
}

}  // namespace kelvo::ascii
