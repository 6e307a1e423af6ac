// The company CA stand-in the tests issue under, made with the library:
// a self-signed CA certificate (CA:TRUE, key identifiers, keyCertSign) over
// an RSA key, the key in each PEM form a settings file may hold, and the
// wrong material the failure cases configure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cryptoenv/ossl_ptr.h"
#include "tests/support/files.h"

namespace kelvo::test {

struct TestCa {
    PkeyPtr key;
    X509Ptr certificate;
};

// A CA certificate over a new RSA key of the given size, valid from now
// for a hundred years.
TestCa makeTestCa(int bits, const char* commonName);

// A new key of another type than RSA, for mismatch cases.
PkeyPtr makeEcKey();

std::string certificatePem(const X509* certificate);
std::string privateKeyPem(const EVP_PKEY* key);  // PKCS #8, unencrypted
std::string traditionalKeyPem(const EVP_PKEY* key);  // "RSA PRIVATE KEY", unencrypted

// The pass phrase of the encrypted forms of the CA key.
inline constexpr const char* kCaPassPhrase = "kelvo-test-ca-phrase-7Qz";

// A CA in PEM text.
struct CaMaterial {
    std::string certificatePem;
    std::string keyPem;                      // PKCS #8
    std::string traditionalKeyPem;           // "RSA PRIVATE KEY"
    std::string encryptedKeyPem;             // encrypted PKCS #8, AES-256
    std::string encryptedTraditionalKeyPem;  // traditional, DES-EDE3-CBC: one key derivation step
    std::string otherRsaKeyPem;              // another RSA pair
    std::string ecKeyPem;                    // another key type
    std::string requestPem;                  // a PEM block of the wrong kind
};

CaMaterial makeCaMaterial(int bits, const char* commonName);

// Made once by a test run's set-up step and read by each test process.
void saveCaMaterial(const CaMaterial& material, const fs::path& directory);
CaMaterial loadCaMaterial(const fs::path& directory);  // throws when incomplete

// A CA certificate for the key in keyPem, in a form of the test's
// choosing, self-signed with SHA-256.
struct CaCertificateForm {
    long version = 2;    // X.509 counts versions from 0: 2 is version 3
    long startDays = -1;  // notBefore, in days from now
    long endDays = 36500;  // notAfter, in days from now
    std::vector<std::pair<int, std::string>> extensions;  // NID and value as a configuration writes it
};
std::string makeCaCertificatePem(const CaCertificateForm& form, const std::string& keyPem);

}  // namespace kelvo::test
