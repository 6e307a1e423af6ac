// decodeBase64 on any text: the output length follows from the number of
// characters accepted before the stop, the bytes agree with the library's
// decoder, and the library's encoding of any bytes decodes back to them,
// with and without padding and with anything after the padding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "ca/base64.h"
#include "cryptoenv/ossl_ptr.h"

namespace {

bool isAlphabetCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

void require(bool condition) {
    if (!condition) std::abort();
}

// One line of standard base64 with padding, from the library's filter.
std::string libraryEncoding(const std::string& bytes) {
    kelvo::BioPtr memory(BIO_new(BIO_s_mem()));
    BIO* encoder = BIO_new(BIO_f_base64());
    require(memory && encoder);
    BIO_set_flags(encoder, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(encoder, memory.release());  // the encoder owns the memory stream now
    kelvo::BioPtr owner(chain);
    require(bytes.empty() || BIO_write(chain, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()));
    require(BIO_flush(chain) == 1);
    char* text = nullptr;
    const long length = BIO_get_mem_data(BIO_next(chain), &text);
    return std::string(text, static_cast<size_t>(length));
}

// The library's decoding of complete groups (no padding inside).
std::string libraryDecoding(const std::string& groups) {
    std::string bytes(groups.size() / 4 * 3 + 1, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(groups.data()),
                                       static_cast<int>(groups.size()));
    require(length >= 0);
    bytes.resize(static_cast<size_t>(length));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    // As text: n characters are accepted up to "=" or a character outside
    // the alphabet.
    size_t accepted = 0;
    while (accepted < input.size() && isAlphabetCharacter(static_cast<unsigned char>(input[accepted])))
        ++accepted;
    const std::string decoded = kelvo::decodeBase64(input);
    const size_t leftover = accepted % 4;
    require(decoded.size() == 3 * (accepted / 4) + (leftover > 0 ? leftover - 1 : 0));
    // Complete groups decode as the library decodes them; a leftover of two
    // or three characters gives the leading bytes of its padded group.
    const std::string groups = input.substr(0, accepted - leftover);
    require(decoded.compare(0, groups.size() / 4 * 3, libraryDecoding(groups)) == 0);
    if (leftover >= 2) {
        std::string last = input.substr(accepted - leftover, leftover) + std::string(4 - leftover, 'A');
        require(decoded.compare(groups.size() / 4 * 3, leftover - 1, libraryDecoding(last), 0, leftover - 1) == 0);
    }

    // As bytes: encoded and decoded again.
    const std::string encoded = libraryEncoding(input);
    require(kelvo::decodeBase64(encoded) == input);
    std::string unpadded = encoded;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    require(kelvo::decodeBase64(unpadded) == input);
    require(kelvo::decodeBase64(encoded + "=QUJD") == input);
    return 0;
}
