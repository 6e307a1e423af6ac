// The base64 decoder for the CA settings and the extension template.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// RFC 4648 section 4 alphabet; a character's value is its position here.
extern const std::string base64Alphabet;

// Decodes from the first character up to the first "=" or the first
// character outside the alphabet, whichever comes first; never fails. A
// final group of k < 4 characters gives k - 1 bytes. Text is std::string or,
// for a secret, SecureText.
template <class Text = std::string>
Text decodeBase64(std::string_view text);

}  // namespace kelvo
