/*
 * Parses configuration text from memory with OpenSSL's NCONF reader, after the library is
 * initialized. A parse failure is a non-fatal expectation, so the caller still gets its
 * configuration object.
 */
#include "tests/support/extension_text.h"

#include <gtest/gtest.h>
#include <openssl/conf.h>

#include "cryptoenv/crypto_library.h"

namespace kelvo::test {

ConfPtr parseExtensionText(const std::string& text) {
    initializeCryptoLibrary();
    ConfPtr config(NCONF_new(NCONF_default()));
    BioPtr stream(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    long errorLine = -1;
    EXPECT_EQ(NCONF_load_bio(config.get(), stream.get(), &errorLine), 1) << "line " << errorLine << " of\n" << text;
    return config;
}

}  // namespace kelvo::test
