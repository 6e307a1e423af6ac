// The company CA stand-in that every end-to-end test issues under: made
// once per test run (RSA 4096, like the CA the program is deployed with),
// kept as files that the openssl tool reads too.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_ca.h"

namespace kelvo::e2e {

using namespace kelvo::test;

struct TestCaFiles : CaMaterial {
    fs::path directory;
    fs::path certificateFile() const { return directory / "ca.crt"; }
};

// Creates the CA files in directory.
void makeTestCaFiles(const fs::path& directory);
// Reads them back; throws when they are incomplete.
TestCaFiles loadTestCaFiles(const fs::path& directory);

// The CA of this test run, set up by main before any test runs.
const TestCaFiles& testCa();
void setTestCa(TestCaFiles ca);

// A CA certificate for the test CA's own key in a form of the test's choosing.
std::string makeCaCertificatePem(const CaCertificateForm& form);

// Runs the openssl tool that CMake found.
ProcessResult runOpenssl(const std::vector<std::string>& args, const std::string& input = {});

// Its standard output; throws with its error output when it fails.
std::string openssl(const std::vector<std::string>& args, const std::string& input = {});

}  // namespace kelvo::e2e
