#include "tests/support/pem.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kelvo::test {

namespace {

BioPtr streamOf(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

X509Ptr certificateFromPem(const std::string& pem) {
    const BioPtr stream = streamOf(pem);
    return X509Ptr(PEM_read_bio_X509(stream.get(), nullptr, nullptr, nullptr));
}

PkeyPtr privateKeyFromPem(const std::string& pem, const std::string& passPhrase) {
    const BioPtr stream = streamOf(pem);
    // A pass phrase given as the callback's data, also an empty one: the
    // library's default callback then never reads the terminal.
    return PkeyPtr(PEM_read_bio_PrivateKey(stream.get(), nullptr, nullptr, const_cast<char*>(passPhrase.c_str())));
}

bool keyMatchesCertificate(const std::string& certificatePem, const std::string& keyPem,
                           const std::string& passPhrase) {
    const X509Ptr certificate = certificateFromPem(certificatePem);
    const PkeyPtr key = privateKeyFromPem(keyPem, passPhrase);
    return certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
}

}  // namespace kelvo::test
