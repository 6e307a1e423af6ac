/*
 * Runs limitCommonName over names just below, at and across its limit, with characters of one to
 * four UTF-8 bytes, and compares the whole result.
 */
#include <string>

#include <gtest/gtest.h>

#include "issue/key_request.h"

namespace kelvo {
namespace {

// Cut to 64 bytes, back to the start of a UTF-8 sequence that would not fit.
TEST(LimitCommonName, CutsToSixtyFourBytesOnACharacterBoundary) {
    // Leaves room for exactly one byte: the letter b fits as byte 64, while the two-byte U+00E9
    // would end at byte 65 and is dropped whole, which gives 63 bytes again.
    const std::string ascii63(63, 'a');
    const struct {
        const char* what;
        std::string name;
        std::string limited;
    } cases[] = {
        {"63 bytes", ascii63, ascii63},
        {"64 bytes", ascii63 + "b", ascii63 + "b"},
        {"65 bytes", ascii63 + "bc", ascii63 + "b"},
        {"two-byte character across the limit", ascii63 + "\xC3\xA9", ascii63},
        {"two-byte character ending at the limit", std::string(62, 'a') + "\xC3\xA9" "b",
         std::string(62, 'a') + "\xC3\xA9"},
        {"three-byte character across the limit", std::string(62, 'a') + "\xE4\xBE\x8B", std::string(62, 'a')},
        {"four-byte character across the limit", std::string(61, 'a') + "\xF0\x9F\x94\x91",
         std::string(61, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(limitCommonName(c.name), c.limited);
    }
}

}  // namespace
}  // namespace kelvo
