// The company CA stand-in that every end-to-end test issues under, made once
// per test run with the openssl tool: RSA 4096, CA:TRUE, subject and
// authority key identifiers, like the CA the program is deployed with; plus
// the wrong keys that the failure cases configure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "process.h"

namespace kelvo::e2e {

struct TestCa {
    fs::path directory;
    std::string certificatePem;              // ca.crt
    std::string keyPem;                      // ca.key, PKCS #8
    std::string traditionalKeyPem;           // ca-traditional.key, "RSA PRIVATE KEY"
    std::string encryptedKeyPem;             // ca-encrypted.key, encrypted PKCS #8
    std::string encryptedTraditionalKeyPem;  // ca-encrypted-traditional.key, DES-EDE3-CBC
    std::string otherRsaKeyPem;              // other-rsa.key: another RSA pair
    std::string ecKeyPem;                    // ec.key: another key type

    fs::path certificateFile() const { return directory / "ca.crt"; }
};

// The pass phrase of both encrypted CA keys.
inline constexpr const char* kCaPassPhrase = "kelvo-e2e-pass";

// Creates the CA files in directory; the file ready.stamp is written last.
void makeTestCa(const fs::path& directory);

// Reads a CA made by makeTestCa; throws when it is incomplete.
TestCa loadTestCa(const fs::path& directory);

// The CA of this test run, set up by main before any test runs.
const TestCa& testCa();
void setTestCa(TestCa ca);

// A CA certificate for the test CA's own key in a form of the test's
// choosing, self-signed with SHA-256.
struct CaCertificateForm {
    long version = 2;             // X.509 counts versions from 0: 2 is version 3
    long startDays = -1;          // notBefore, in days from now
    long endDays = 36500;         // notAfter, in days from now
    std::vector<std::pair<int, std::string>> extensions;  // NID and value as a configuration writes it
};
std::string makeCaCertificatePem(const CaCertificateForm& form);

// Runs the openssl tool that CMake found.
ProcessResult runOpenssl(const std::vector<std::string>& args, const std::string& input = {});

// Its standard output; throws with its error output when it fails.
std::string openssl(const std::vector<std::string>& args, const std::string& input = {});

}  // namespace kelvo::e2e
