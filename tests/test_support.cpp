/*
 * Builds throwaway keys and a self-signed CA certificate for the unit tests, and reads files back
 * as raw bytes. A library call that fails under require() ends the set-up with an exception, so a
 * test doesn't go on with half-made material.
 */
#include "tests/test_support.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace kelvo::test {

namespace {

void require(bool condition, const char* what) {
    if (!condition) throw std::runtime_error(what);
}

// Builds the extension from its configuration text. X509_add_ext stores a copy, so the extension
// made here is still freed here; -1 appends it after those already present.
void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    require(extension != nullptr, "extension");
    require(X509_add_ext(certificate, extension, -1) == 1, "add extension");
    X509_EXTENSION_free(extension);
}

}  // namespace

TestCa makeTestCa(int bits, const char* commonName) {
    initializeCryptoLibrary();
    TestCa ca;
    ca.key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    require(ca.key != nullptr, "CA key");
    ca.certificate.reset(X509_new());
    X509* certificate = ca.certificate.get();
    require(X509_set_version(certificate, 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    // 86400 seconds times 365 is 31536000, which still fits a 32-bit long.
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    require(X509_set_issuer_name(certificate, name) == 1, "issuer");
    require(X509_set_pubkey(certificate, ca.key.get()) == 1, "public key");
    X509V3_CTX context;
    // Issuer and subject are the same certificate here. Its public key must already be set,
    // because "hash" computes the key identifier from it.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    addExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate, &context, NID_subject_key_identifier, "hash");
    // Signed last, since the signature covers every field set above.
    require(X509_sign(certificate, ca.key.get(), EVP_sha256()) > 0, "sign");
    return ca;
}

PkeyPtr makeEcKey() {
    initializeCryptoLibrary();
    PkeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key");
    return key;
}

std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kelvo::test
