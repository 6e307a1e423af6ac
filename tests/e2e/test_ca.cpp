#include "test_ca.h"

#include <stdexcept>

namespace kelvo::e2e {

namespace {

TestCa currentCa;

// Independent of the host's openssl.cnf, so every machine makes the same CA.
constexpr const char* kCaRequestConfig =
    "[req]\n"
    "prompt = no\n"
    "distinguished_name = ca_name\n"
    "x509_extensions = ca_extensions\n"
    "[ca_name]\n"
    "C = BR\n"
    "O = KELVO Test\n"
    "OU = End-to-end tests\n"
    "CN = KELVO Test CA\n"
    "[ca_extensions]\n"
    "basicConstraints = CA:TRUE\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid:always\n"
    "keyUsage = keyCertSign, cRLSign\n";

std::string path(const fs::path& directory, const char* name) { return (directory / name).string(); }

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
    if (result.exitStatus != 0) {
        std::string command = "openssl";
        for (const std::string& arg : args) command += " " + arg;
        throw std::runtime_error(command + ": " + result.describe() + "\n" + result.err);
    }
    return result.out;
}

void makeTestCa(const fs::path& directory) {
    fs::create_directories(directory);
    fs::remove(directory / "ready.stamp");
    writeFile(directory / "ca.cnf", kCaRequestConfig);
    const std::string pass = std::string("pass:") + kCaPassPhrase;
    openssl({"req", "-x509", "-config", path(directory, "ca.cnf"), "-newkey", "rsa:4096", "-nodes", "-sha256",
             "-days", "36500", "-keyout", path(directory, "ca.key"), "-out", path(directory, "ca.crt")});
    openssl({"pkey", "-in", path(directory, "ca.key"), "-traditional", "-out",
             path(directory, "ca-traditional.key")});
    openssl({"pkey", "-in", path(directory, "ca.key"), "-aes256", "-passout", pass, "-out",
             path(directory, "ca-encrypted.key")});
    openssl({"rsa", "-in", path(directory, "ca.key"), "-traditional", "-des3", "-passout", pass, "-out",
             path(directory, "ca-encrypted-traditional.key")});
    openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
             path(directory, "other-rsa.key")});
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
             path(directory, "ec.key")});
    writeFile(directory / "ready.stamp", "");
}

TestCa loadTestCa(const fs::path& directory) {
    if (!fs::exists(directory / "ready.stamp"))
        throw std::runtime_error("no complete test CA in " + directory.string());
    TestCa ca;
    ca.directory = fs::canonical(directory);
    ca.certificatePem = readFile(directory / "ca.crt");
    ca.keyPem = readFile(directory / "ca.key");
    ca.traditionalKeyPem = readFile(directory / "ca-traditional.key");
    ca.encryptedKeyPem = readFile(directory / "ca-encrypted.key");
    ca.encryptedTraditionalKeyPem = readFile(directory / "ca-encrypted-traditional.key");
    ca.otherRsaKeyPem = readFile(directory / "other-rsa.key");
    ca.ecKeyPem = readFile(directory / "ec.key");
    return ca;
}

const TestCa& testCa() { return currentCa; }

void setTestCa(TestCa ca) { currentCa = std::move(ca); }

}  // namespace kelvo::e2e
