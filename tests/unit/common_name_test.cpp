#include <string>

#include <gtest/gtest.h>

#include "issue/key_request.h"
#include "tests/support/files.h"

namespace kelvo {
namespace {

// Cut to what the library counts: 64 characters of UTF-8 text (ASCII
// included), never inside a character; 64 bytes of text that is no UTF-8.
TEST(LimitCommonName, CutsToSixtyFourCharactersAsTheLibraryCountsThem) {
    const std::string ascii63(63, 'a');
    const std::string cyrillic = "\xD0\xB4";  // U+0434, two bytes
    const std::string key = "\xF0\x9F\x94\x91";  // U+1F511, four bytes
    const struct {
        const char* what;
        std::string name;
        std::string limited;
    } cases[] = {
        {"63 ASCII characters", ascii63, ascii63},
        {"64 ASCII characters", ascii63 + "b", ascii63 + "b"},
        {"65 ASCII characters", ascii63 + "bc", ascii63 + "b"},
        {"64 characters, the last of two bytes", ascii63 + cyrillic, ascii63 + cyrillic},
        {"65 characters, the last of two bytes", ascii63 + cyrillic + cyrillic, ascii63 + cyrillic},
        {"64 two-byte characters (128 bytes)", test::repeated(cyrillic, 64), test::repeated(cyrillic, 64)},
        {"65 two-byte characters", test::repeated(cyrillic, 65), test::repeated(cyrillic, 64)},
        {"65 characters outside the BMP", test::repeated(key, 65), test::repeated(key, 64)},
        {"no UTF-8: Latin-1 bytes count one each", std::string(70, '\xFC'), std::string(64, '\xFC')},
        {"no UTF-8: a sequence cut short", ascii63 + "\xD0" + "bc", ascii63 + "\xD0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(limitCommonName(c.name), c.limited);
    }
}

}  // namespace
}  // namespace kelvo
