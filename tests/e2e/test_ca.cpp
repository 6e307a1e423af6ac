#include "test_ca.h"

#include <memory>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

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

std::string makeCaCertificatePem(const CaCertificateForm& form) {
    const auto check = [](bool held, const char* step) {
        if (!held) throw std::runtime_error(std::string("CA certificate form: ") + step);
    };
    std::unique_ptr<BIO, decltype(&BIO_free_all)> keyText(
        BIO_new_mem_buf(currentCa.keyPem.data(), static_cast<int>(currentCa.keyPem.size())), BIO_free_all);
    check(keyText != nullptr, "key stream");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(keyText.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    check(key != nullptr, "key");
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    check(certificate != nullptr, "certificate");
    X509* ca = certificate.get();
    X509_NAME* name = X509_get_subject_name(ca);
    check(X509_set_version(ca, form.version) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(ca), 1) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("KELVO Test CA variant"), -1,
                                         -1, 0) == 1 &&
              X509_set_issuer_name(ca, name) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(ca), form.startDays * 86400) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(ca), form.endDays * 86400) != nullptr &&
              X509_set_pubkey(ca, key.get()) == 1,
          "fields");
    X509V3_CTX context;
    X509V3_set_ctx(&context, ca, ca, nullptr, nullptr, 0);
    for (const auto& [nid, value] : form.extensions) {
        std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
            X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), X509_EXTENSION_free);
        check(extension != nullptr && X509_add_ext(ca, extension.get(), -1) == 1, "extension");
    }
    check(X509_sign(ca, key.get(), EVP_sha256()) > 0, "signature");
    std::unique_ptr<BIO, decltype(&BIO_free_all)> pem(BIO_new(BIO_s_mem()), BIO_free_all);
    check(pem != nullptr && PEM_write_bio_X509(pem.get(), ca) == 1, "PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(pem.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

const TestCa& testCa() { return currentCa; }

void setTestCa(TestCa ca) { currentCa = std::move(ca); }

}  // namespace kelvo::e2e
