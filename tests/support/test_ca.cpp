/*
 * Makes certificates and keys for tests with OpenSSL, turns them into PEM text and keeps that text
 * in a folder for later loading. One path creates a CA and derives each stored form from it;
 * another signs a certificate of a chosen shape with an existing key. Both go through selfSigned,
 * which fills the fields, lets its caller add extensions and signs last. A failed OpenSSL step
 * checked by require ends in an exception, so no half-made material is returned.
 */
#include "tests/support/test_ca.h"

#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "cryptoenv/crypto_library.h"
#include "tests/support/pem.h"

namespace kelvo::test {

namespace {

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error("test CA: " + what);
}

// The data belongs to the stream and has no terminating zero, so it is copied by length while the
// stream is still alive.
std::string memoryText(BIO* stream) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(stream, &data);
    return std::string(data, static_cast<size_t>(length));
}

// Write must return 1 for success, as the PEM_write_bio functions do.
template <typename Write>
std::string pemOf(Write write) {
    BioPtr stream(BIO_new(BIO_s_mem()));
    require(stream != nullptr && write(stream.get()) == 1, "PEM");
    return memoryText(stream.get());
}

// The certificate stands as both issuer and subject in the context, as it signs itself; key
// identifiers are thus worked out from its own key, which must be set before this is called.
// X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* certificate, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    require(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, "extension " + value);
    X509_EXTENSION_free(extension);
}

// A self-signed certificate for key; the caller adds its extensions
// through extend before the signature.
template <typename Extend>
X509Ptr selfSigned(EVP_PKEY* key, const char* commonName, long version, long startDays, long endDays,
                   Extend extend) {
    X509Ptr certificate(X509_new());
    require(certificate != nullptr, "certificate");
    X509* ca = certificate.get();
    // This name is the certificate's own, not a copy: the entries added below change the subject
    // directly. The issuer is set from it only after both entries are in, or it would differ from
    // the subject.
    X509_NAME* name = X509_get_subject_name(ca);
    // Days, not seconds: a long holds no hundred years of seconds on Windows.
    require(X509_set_version(ca, version) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(ca), 1) == 1 &&
                X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("KELVO Test"), -1, -1, 0) == 1 &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1 &&
                X509_set_issuer_name(ca, name) == 1 &&
                X509_time_adj_ex(X509_getm_notBefore(ca), static_cast<int>(startDays), 0, nullptr) != nullptr &&
                X509_time_adj_ex(X509_getm_notAfter(ca), static_cast<int>(endDays), 0, nullptr) != nullptr &&
                X509_set_pubkey(ca, key) == 1,
            "fields");
    // The signature covers the extensions, and their key identifiers need the public key, so this
    // stands between the two.
    extend(ca);
    // X509_sign returns the signature's size, not 1, hence the comparison with zero.
    require(X509_sign(ca, key, EVP_sha256()) > 0, "signature");
    return certificate;
}

}  // namespace

TestCa makeTestCa(int bits, const char* commonName) {
    initializeCryptoLibrary();
    TestCa ca;
    ca.key.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
    require(ca.key != nullptr, "RSA key");
    // Version 2 means X.509 v3, as the field counts from zero. The validity runs from yesterday,
    // which allows for clocks slightly apart, to 36500 days ahead, about a hundred years.
    ca.certificate = selfSigned(ca.key.get(), commonName, 2, -1, 36500, [](X509* certificate) {
        addExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(certificate, NID_subject_key_identifier, "hash");
        // Copies the subject key identifier of the issuer, here this same certificate, so that one
        // has to be added first.
        addExtension(certificate, NID_authority_key_identifier, "keyid:always");
    });
    return ca;
}

PkeyPtr makeEcKey() {
    initializeCryptoLibrary();
    PkeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key");
    return key;
}

std::string certificatePem(const X509* certificate) {
    return pemOf([&](BIO* out) { return PEM_write_bio_X509(out, const_cast<X509*>(certificate)); });
}

// Without a cipher the key is written unencrypted, in PKCS#8 form ("BEGIN PRIVATE KEY").
std::string privateKeyPem(const EVP_PKEY* key) {
    return pemOf([&](BIO* out) {
        return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// The older form named after the key type, for RSA "BEGIN RSA PRIVATE KEY".
std::string traditionalKeyPem(const EVP_PKEY* key) {
    return pemOf([&](BIO* out) {
        return PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

CaMaterial makeCaMaterial(int bits, const char* commonName) {
    const TestCa ca = makeTestCa(bits, commonName);
    EVP_PKEY* key = ca.key.get();
    // Passed below as the callback argument with no callback set, which OpenSSL then reads as a
    // zero-terminated pass phrase; the cast only satisfies that parameter's type.
    char* phrase = const_cast<char*>(kCaPassPhrase);
    CaMaterial material;
    material.certificatePem = certificatePem(ca.certificate.get());
    material.keyPem = privateKeyPem(key);
    material.traditionalKeyPem = traditionalKeyPem(key);
    material.encryptedKeyPem = pemOf([&](BIO* out) {
        return PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, phrase);
    });
    material.encryptedTraditionalKeyPem = pemOf([&](BIO* out) {
        return PEM_write_bio_PrivateKey_traditional(out, key, EVP_des_ede3_cbc(), nullptr, 0, nullptr, phrase);
    });
    // A valid RSA key that does not belong to the CA certificate. It has 2048 bits whatever size
    // the CA key was given.
    PkeyPtr other(EVP_RSA_gen(2048));
    require(other != nullptr, "other RSA key");
    material.otherRsaKeyPem = privateKeyPem(other.get());
    material.ecKeyPem = privateKeyPem(makeEcKey().get());
    // The request carries the other key and is signed with it, so it is well formed but has
    // nothing to do with the CA key. No subject is set.
    X509ReqPtr request(X509_REQ_new());
    require(request && X509_REQ_set_pubkey(request.get(), other.get()) == 1 &&
                X509_REQ_sign(request.get(), other.get(), EVP_sha256()) > 0,
            "request");
    material.requestPem = pemOf([&](BIO* out) { return PEM_write_bio_X509_REQ(out, request.get()); });
    return material;
}

namespace {

struct MaterialFile {
    const char* name;
    std::string CaMaterial::*text;
};
// Saving and loading both walk this table, so a CaMaterial text without a row here would come back
// empty after loading.
constexpr MaterialFile kMaterialFiles[] = {
    {"ca.crt", &CaMaterial::certificatePem},
    {"ca.key", &CaMaterial::keyPem},
    {"ca-traditional.key", &CaMaterial::traditionalKeyPem},
    {"ca-encrypted.key", &CaMaterial::encryptedKeyPem},
    {"ca-encrypted-traditional.key", &CaMaterial::encryptedTraditionalKeyPem},
    {"other-rsa.key", &CaMaterial::otherRsaKeyPem},
    {"ec.key", &CaMaterial::ecKeyPem},
    {"request.csr", &CaMaterial::requestPem},
};
constexpr const char* kReadyStamp = "ready.stamp";

}  // namespace

// The stamp is removed first and written last: a save that stops halfway leaves none, and
// loadCaMaterial refuses the folder instead of mixing old and new files.
void saveCaMaterial(const CaMaterial& material, const fs::path& directory) {
    fs::create_directories(directory);
    fs::remove(directory / kReadyStamp);
    for (const MaterialFile& file : kMaterialFiles) writeFile(directory / file.name, material.*file.text);
    writeFile(directory / kReadyStamp, "");
}

CaMaterial loadCaMaterial(const fs::path& directory) {
    if (!fs::exists(directory / kReadyStamp)) throw std::runtime_error("no complete test CA in " + directory.string());
    CaMaterial material;
    for (const MaterialFile& file : kMaterialFiles) material.*file.text = readFile(directory / file.name);
    return material;
}

// The days count from now: a start of -10 and an end of -1 give a certificate that expired
// yesterday. The version counts from zero, so 0 asks for v1. Only the extensions listed in the
// form are added.
std::string makeCaCertificatePem(const CaCertificateForm& form, const std::string& keyPem) {
    const PkeyPtr key = privateKeyFromPem(keyPem);
    require(key != nullptr, "key");
    const X509Ptr certificate =
        selfSigned(key.get(), "KELVO Test CA variant", form.version, form.startDays, form.endDays, [&](X509* ca) {
            for (const auto& [nid, value] : form.extensions) addExtension(ca, nid, value);
        });
    return certificatePem(certificate.get());
}

}  // namespace kelvo::test
