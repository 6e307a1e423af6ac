#include "ca/base64.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(DecodeBase64, DecodesUpToTheFirstStop) {
    const struct {
        const char* input;
        std::string expected;
    } cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QUI", "AB"},
        {"QUI==", "AB"},
        {"QQ", "A"},
        {"QQ==", "A"},
        {"Q", ""},
        {"", ""},
        {"QUJDRA", "ABCD"},
        {"QQ==QUJD", "A"},    // nothing after the first "=" is used
        {" QUJD", ""},        // a leading blank stops at once
        {"QU JD", "A"},       // the leftover pair before the blank gives one byte
        {"QUJD\nRA", "ABC"},  // a line break stops decoding
        {"QUJD-_RA", "ABC"},  // URL-safe characters are not in the alphabet
        {"QUJD\xc3\xa9RA", "ABC"},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"AAAA", std::string(3, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decodeBase64(c.input), c.expected);
    }
}

TEST(DecodeBase64, ReadsEveryAlphabetValue) {
    // The alphabet in order encodes the bytes 0x00 0x10 0x83 0x10 0x51 ... ;
    // decoding and comparing with the library-independent bit layout below
    // checks every character's value.
    std::string expected;
    for (size_t i = 0; i < 64; i += 4) {
        const unsigned x[4] = {unsigned(i), unsigned(i + 1), unsigned(i + 2), unsigned(i + 3)};
        expected += static_cast<char>((x[0] << 2) | (x[1] >> 4));
        expected += static_cast<char>(((x[1] & 0x0F) << 4) | (x[2] >> 2));
        expected += static_cast<char>(((x[2] & 0x03) << 6) | x[3]);
    }
    EXPECT_EQ(decodeBase64(base64Alphabet), expected);
}

}  // namespace
}  // namespace kelvo
