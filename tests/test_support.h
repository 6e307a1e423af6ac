// Shared pieces of the unit tests: a memory stream standing in for the
// error channel, and a small CA made with the library.
#pragma once

#include <string>

#include <openssl/bio.h>

#include "report/console.h"
#include "cryptoenv/crypto_library.h"
#include "cryptoenv/ossl_ptr.h"

namespace kelvo::test {

// Routes errorChannel into memory for the lifetime of the object.
class CapturedErrorChannel {
public:
    CapturedErrorChannel() : saved_(errorChannel), memory_(BIO_new(BIO_s_mem())) {
        errorChannel = memory_.get();
    }
    ~CapturedErrorChannel() { errorChannel = saved_; }
    std::string text() const {
        char* data = nullptr;
        const long length = BIO_get_mem_data(memory_.get(), &data);
        return std::string(data, static_cast<size_t>(length));
    }

private:
    BIO* saved_;
    BioPtr memory_;
};

struct TestCa {
    PkeyPtr key;
    X509Ptr certificate;
};

// A self-signed CA certificate (CA:TRUE, subject key identifier) over a new
// RSA key of the given size.
TestCa makeTestCa(int bits, const char* commonName);

// A new key of another type than RSA, for mismatch cases.
PkeyPtr makeEcKey();

// The bytes of a file as they are on disk; empty when it cannot be read.
std::string readFileBytes(const std::string& path);

}  // namespace kelvo::test
