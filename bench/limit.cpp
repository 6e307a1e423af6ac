// The floor for one issuance: only the library work that every run of
// kelvo_certificates must do, with the same calls and parameters, and nothing
// else (no settings file, no extension configuration text, no test
// application of the extensions, no request check, no temporary files).
// bench/run.sh times it beside the real program.
//
// With --durable it adds what a run must do at the least to keep its promise
// about the files: the request's signature checked, both files written under
// staged names beside their targets, each flushed to the disk, both renamed
// over their names, and each folder flushed so the renames last. That is the
// yardstick for the program's whole run; the plain one is libcrypto's part
// alone.
//
// Usage: kelvo_bench_limit [--durable] CA_CERT_PEM CA_KEY_PEM CERT_OUT KEY_OUT HOST...
// Exit status 0 when both files were written, 1 when a step failed, 2 for
// wrong usage.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cryptoenv/ossl_ptr.h"

namespace {

using kelvo::BignumPtr;
using kelvo::BioPtr;
using kelvo::PkeyPtr;
using kelvo::ReleaseWith;
using kelvo::RsaPtr;
using kelvo::X509Ptr;
using kelvo::X509ReqPtr;

void freeGeneralNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, ReleaseWith<GENERAL_NAMES, freeGeneralNames>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, ReleaseWith<GENERAL_NAME, GENERAL_NAME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, ReleaseWith<X509_EXTENSION, X509_EXTENSION_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, ReleaseWith<ASN1_STRING, ASN1_STRING_free>>;

constexpr int kRsaBits = 2048;
constexpr unsigned long kPublicExponent = 65537;
constexpr int kSerialBits = 64;
constexpr long kVersion3 = 2;  // X.509 versions count from 0
// The fixed expiry day of every issued certificate.
constexpr const char* kNotAfter = "21000829000000Z";

int fail(const char* what) {
    std::fprintf(stderr, "kelvo_bench_limit: %s failed\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

bool addSubject(X509_NAME* subject, const std::string& commonName) {
    const char* const entries[][2] = {
        {"C", "BR"},
        {"ST", "SP"},
        {"L", "Sao Paulo"},
        {"O", "KELVO"},
        {"OU", "KELVO - Tecnologia"},
        {"emailAddress", "certificates@kelvo.example"},
        {"CN", commonName.c_str()},
    };
    for (const auto& entry : entries) {
        if (X509_NAME_add_entry_by_txt(subject, entry[0], MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(entry[1]), -1, -1,
                                       0) != 1)
            return false;
    }
    return true;
}

// The subject alternative names straight from the host texts: an IP entry
// for what parses as an address, a DNS entry for anything else.
GENERAL_NAMES* makeAltNames(const std::vector<std::string>& hosts) {
    GeneralNamesPtr names(GENERAL_NAMES_new());
    if (!names) return nullptr;
    for (const std::string& host : hosts) {
        GeneralNamePtr name(GENERAL_NAME_new());
        if (!name) return nullptr;
        if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str())) {
            GENERAL_NAME_set0_value(name.get(), GEN_IPADD, address);  // name owns it now
        } else {
            ERR_clear_error();  // not an address: a name
            Asn1StringPtr dns(ASN1_IA5STRING_new());
            if (!dns || ASN1_STRING_set(dns.get(), host.data(), static_cast<int>(host.size())) != 1)
                return nullptr;
            GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns.release());  // name owns it now
        }
        if (sk_GENERAL_NAME_push(names.get(), name.get()) == 0) return nullptr;
        name.release();  // the stack owns it now
    }
    return names.release();
}

bool addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
    ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, context, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool writeKeyFile(const char* path, RSA* key) {
    BioPtr file(BIO_new_file(path, "w"));
    return file &&
           PEM_write_bio_RSAPrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
           BIO_flush(file.get()) == 1;
}

bool writeCertificateFile(const char* path, X509* certificate) {
    BioPtr file(BIO_new_file(path, "w"));
    return file && PEM_write_bio_X509(file.get(), certificate) == 1 && BIO_flush(file.get()) == 1;
}

// The PEM text of the key or the certificate, in memory.
template <class Write>
bool pemText(std::string& text, Write write) {
    BioPtr memory(BIO_new(BIO_s_mem()));
    if (!memory || !write(memory.get())) return false;
    char* data = nullptr;
    const long size = BIO_get_mem_data(memory.get(), &data);
    text.assign(data, static_cast<size_t>(size));
    return true;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string stagedName(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, start) + "." + path.substr(start) + ".new";
}

// The text written whole under a new name, flushed, and closed.
bool writeStaged(const std::string& staged, const std::string& text, mode_t mode) {
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    const bool flushed = done == text.size() && ::fsync(fd) == 0;
    return ::close(fd) == 0 && flushed;
}

bool flushFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool flushed = ::fsync(fd) == 0;
    return ::close(fd) == 0 && flushed;
}

// Both files staged and flushed, then renamed, then their folders flushed.
bool commitFiles(const char* certificatePath, const std::string& certificateText, const char* keyPath,
                 const std::string& keyText) {
    const std::string stagedKey = stagedName(keyPath);
    const std::string stagedCertificate = stagedName(certificatePath);
    if (!writeStaged(stagedKey, keyText, 0600) || !writeStaged(stagedCertificate, certificateText, 0644) ||
        ::rename(stagedKey.c_str(), keyPath) != 0 || ::rename(stagedCertificate.c_str(), certificatePath) != 0)
        return false;
    const std::string keyFolder = folderOf(keyPath);
    const std::string certificateFolder = folderOf(certificatePath);
    return flushFolder(keyFolder) && (certificateFolder == keyFolder || flushFolder(certificateFolder));
}

}  // namespace

int main(int argc, char* argv[]) {
    const bool durable = argc > 1 && std::strcmp(argv[1], "--durable") == 0;
    if (durable) {
        --argc;
        ++argv;
    }
    if (argc < 6) {
        std::fprintf(stderr, "usage: kelvo_bench_limit [--durable] CA_CERT_PEM CA_KEY_PEM CERT_OUT KEY_OUT HOST...\n");
        return 2;
    }
    const char* caCertificatePath = argv[1];
    const char* caKeyPath = argv[2];
    const char* certificatePath = argv[3];
    const char* keyPath = argv[4];
    const std::vector<std::string> hosts(argv + 5, argv + argc);

    // Key pair: 2048 bits, e = 65537.
    BignumPtr exponent(BN_new());
    if (!exponent || BN_set_word(exponent.get(), kPublicExponent) != 1) return fail("exponent");
    RsaPtr rsa(RSA_new());
    if (!rsa || RSA_generate_key_ex(rsa.get(), kRsaBits, exponent.get(), nullptr) != 1)
        return fail("RSA key generation");
    PkeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign(key.get(), EVP_PKEY_RSA, rsa.get()) != 1) return fail("key container");
    RSA* rsaKey = rsa.release();  // the container owns it now

    // Self-signed request with the fixed subject, SHA-1.
    X509ReqPtr request(X509_REQ_new());
    if (!request || X509_REQ_set_version(request.get(), 0) != 1) return fail("request");
    if (!addSubject(X509_REQ_get_subject_name(request.get()), "KELVO certificate CA - " + hosts.front()))
        return fail("subject");
    if (X509_REQ_set_pubkey(request.get(), key.get()) != 1 ||
        X509_REQ_sign(request.get(), key.get(), EVP_sha1()) <= 0)
        return fail("request signing");
    if (durable && X509_REQ_verify(request.get(), key.get()) != 1) return fail("request check");

    std::string keyText;
    if (durable) {
        if (!pemText(keyText, [&](BIO* out) {
                return PEM_write_bio_RSAPrivateKey(out, rsaKey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
            }))
            return fail("key text");
    } else if (!writeKeyFile(keyPath, rsaKey)) {
        return fail("key file");
    }

    // The CA.
    BioPtr caCertificateFile(BIO_new_file(caCertificatePath, "r"));
    if (!caCertificateFile) return fail("opening the CA certificate");
    X509Ptr caCertificate(PEM_read_bio_X509(caCertificateFile.get(), nullptr, nullptr, nullptr));
    if (!caCertificate) return fail("reading the CA certificate");
    BioPtr caKeyFile(BIO_new_file(caKeyPath, "r"));
    if (!caKeyFile) return fail("opening the CA key");
    PkeyPtr caKey(PEM_read_bio_PrivateKey(caKeyFile.get(), nullptr, nullptr, nullptr));
    if (!caKey) return fail("reading the CA key");

    // The certificate: the request's subject and key, the CA as issuer.
    X509Ptr certificate(X509_new());
    if (!certificate) return fail("certificate");
    BignumPtr serialNumber(BN_new());
    if (!serialNumber ||
        BN_rand(serialNumber.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(certificate.get())) == nullptr)
        return fail("serial");
    if (X509_set_version(certificate.get(), kVersion3) != 1 ||
        X509_set_subject_name(certificate.get(), X509_REQ_get_subject_name(request.get())) != 1 ||
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(caCertificate.get())) != 1 ||
        X509_set_pubkey(certificate.get(), key.get()) != 1 ||
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) == nullptr ||
        ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate.get()), kNotAfter) != 1)
        return fail("certificate fields");

    // The same four extensions, built directly.
    X509V3_CTX context;
    X509V3_set_ctx(&context, caCertificate.get(), certificate.get(), nullptr, nullptr, 0);
    if (!addExtension(certificate.get(), &context, NID_authority_key_identifier, "keyid,issuer") ||
        !addExtension(certificate.get(), &context, NID_basic_constraints, "CA:FALSE") ||
        !addExtension(certificate.get(), &context, NID_key_usage,
                      "digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment"))
        return fail("extensions");
    GeneralNamesPtr altNames(makeAltNames(hosts));
    if (!altNames ||
        X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, altNames.get(), 0,
                          X509V3_ADD_DEFAULT) != 1)
        return fail("subject alternative names");

    if (X509_sign(certificate.get(), caKey.get(), EVP_sha256()) <= 0) return fail("certificate signing");
    if (!durable) return writeCertificateFile(certificatePath, certificate.get()) ? 0 : fail("certificate file");
    std::string certificateText;
    if (!pemText(certificateText, [&](BIO* out) { return PEM_write_bio_X509(out, certificate.get()) == 1; }))
        return fail("certificate text");
    if (!commitFiles(certificatePath, certificateText, keyPath, keyText)) {
        std::perror("kelvo_bench_limit: the files' commit");
        return 1;
    }
    return 0;
}
