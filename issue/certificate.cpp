/*
 * Carries the machine's certificate from the self-signed request to PEM text, sharing no state
 * between the steps. The pipeline first checks the request against its own key, then builds an
 * unsigned certificate from its subject and key. Once the CA has signed that certificate, it is
 * encoded for the output file.
 */
#include "issue/certificate.h"

#include <openssl/pem.h>

namespace kelvo {

Status checkRequest(X509_REQ* request) {
    const X509_PUBKEY* publicKeyInfo = X509_REQ_get_X509_PUBKEY(request);
    const unsigned char* keyBits = nullptr;
    int keyLength = 0;
    // Looks for the raw key bits before decoding them, so an absent key and an undecodable one end
    // in different failures.
    if (publicKeyInfo == nullptr ||
        X509_PUBKEY_get0_param(nullptr, &keyBits, &keyLength, nullptr, publicKeyInfo) != 1 ||
        keyBits == nullptr)
        return Problem(failure::kRequestWithoutKey);

    PkeyPtr publicKey(X509_REQ_get_pubkey(request));
    if (!publicKey) return Problem(failure::kUnpackRequestKey);
    const int verified = X509_REQ_verify(request, publicKey.get());
    // A negative result means the check itself could not be carried out; 0 means it ran and the
    // signature did not match.
    if (verified < 0) return Problem(failure::kVerifyRequest, FailureDetail::libraryErrors());
    if (verified == 0) return Problem(failure::kRequestMismatch);
    if (verified != 1) return Problem(failure::kVerifyRequestUnknown);
    return kSucceeded;
}

Outcome<X509Ptr> certificateFromRequest(X509_REQ* request) {
    X509Ptr certificate(X509_new());
    if (!certificate) return Problem(failure::kNewCertificate);
    if (X509_set_subject_name(certificate.get(), X509_REQ_get_subject_name(request)) != 1)
        return Problem(failure::kSetSubjectName);
    PkeyPtr publicKey(X509_REQ_get_pubkey(request));
    if (!publicKey) return Problem(failure::kLoadRequestKey);
    if (X509_set_pubkey(certificate.get(), publicKey.get()) != 1) return Problem(failure::kSetCertificateKey);
    return certificate;
}

Outcome<std::string> encodeCertificate(X509* certificate) {
    BioPtr pem(BIO_new(BIO_s_mem()));
    if (!pem) return Problem(failure::kGetCertificateFile, FailureDetail::libraryErrors());
    if (PEM_write_bio_X509(pem.get(), certificate) != 1)
        return Problem(failure::kWriteCertificate, FailureDetail::libraryErrors());
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied by length before pem frees it
    // on return.
    const long size = BIO_get_mem_data(pem.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace kelvo
