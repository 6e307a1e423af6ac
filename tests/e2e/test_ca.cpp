/*
 * Keeps the CA of the test run in one variable and runs the openssl tool through runProcess.
 * setTestCa must come before testCa and makeCaCertificatePem are used, since both read that
 * variable.
 */
#include "test_ca.h"

#include <stdexcept>

namespace kelvo::e2e {

namespace {

TestCaFiles currentCa;

}  // namespace

ProcessResult runOpenssl(const std::vector<std::string>& args, const std::string& input) {
    ProcessRequest request;
    request.program = KELVO_OPENSSL_TOOL;
    request.args = args;
    request.input = input;
    return runProcess(request);
}

std::string openssl(const std::vector<std::string>& args, const std::string& input) {
    const ProcessResult result = runOpenssl(args, input);
    // A tool killed or never started has exit status -1, so it throws too.
    if (result.exitStatus != 0) {
        std::string command = "openssl";
        for (const std::string& arg : args) command += " " + arg;
        throw std::runtime_error(command + ": " + result.describe());
    }
    return result.out;
}

void makeTestCaFiles(const fs::path& directory) {
    saveCaMaterial(makeCaMaterial(4096, "KELVO Test CA"), directory);
}

TestCaFiles loadTestCaFiles(const fs::path& directory) {
    TestCaFiles ca;
    // Assigning through the base fills only the CaMaterial part; directory is set next, as an
    // absolute path that holds from any working directory.
    static_cast<CaMaterial&>(ca) = loadCaMaterial(directory);
    ca.directory = fs::canonical(directory);
    return ca;
}

std::string makeCaCertificatePem(const CaCertificateForm& form) {
    return test::makeCaCertificatePem(form, currentCa.keyPem);
}

const TestCaFiles& testCa() { return currentCa; }

void setTestCa(TestCaFiles ca) { currentCa = std::move(ca); }

}  // namespace kelvo::e2e
