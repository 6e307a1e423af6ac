/*
 * Turns base64 text into bytes: decodeBase64 gathers four 6-bit values at a time and appendGroup
 * packs them into up to three bytes.
 */
#include "ca/base64.h"

#include <cctype>

#include "cryptoenv/secure_text.h"

namespace kelvo {

const std::string base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

bool isBase64Character(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

template <class Text>
void appendGroup(Text& out, const unsigned char (&x)[4], size_t bytes) {
    // "TWFu" has values 19, 22, 5, 46 and gives 77, 97, 110: "Man".
    const unsigned char decoded[3] = {
        static_cast<unsigned char>((x[0] << 2) + ((x[1] & 0x30) >> 4)),
        static_cast<unsigned char>(((x[1] & 0x0F) << 4) + ((x[2] & 0x3C) >> 2)),
        static_cast<unsigned char>(((x[2] & 0x03) << 6) + x[3]),
    };
    out.append(reinterpret_cast<const char*>(decoded), bytes);
}

}  // namespace

template <class Text>
Text decodeBase64(std::string_view text) {
    Text out;
    // Room for the longest result, so appending never reallocates: 7 characters give 3 + 2 = 5
    // bytes.
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned char group[4] = {0, 0, 0, 0};
    size_t count = 0;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '=' || !isBase64Character(byte)) break;
        group[count++] = static_cast<unsigned char>(base64Alphabet.find(c));
        if (count == 4) {
            appendGroup(out, group, 3);
            count = 0;
        }
    }
    if (count > 0) {
        // Clears values left over from the previous group.
        for (size_t i = count; i < 4; ++i) group[i] = 0;
        appendGroup(out, group, count - 1);
    }
    return out;
}

// The template's body is visible only here, so another Text type needs its own line.
template std::string decodeBase64<std::string>(std::string_view);
template SecureText decodeBase64<SecureText>(std::string_view);

}  // namespace kelvo
