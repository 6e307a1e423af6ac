#include "ca/ca_signing.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ca/serial.h"
#include "cryptoenv/ossl_ptr.h"

namespace kelvo {

namespace {
constexpr long kVersion3 = 2;  // X.509 versions count from 0 (RFC 5280 4.1.2.1)
}  // namespace

bool signCertificate(X509* certificate, EVP_PKEY* key, const EVP_MD* digest) {
    // libcrypto 3.0 to 3.5: with a key that its decoders read (a provider
    // key), ASN1_item_sign_ctx decodes the algorithm identifier into the
    // certificate's own fields through d2i_X509_ALGOR's reuse form; when
    // that decode runs out of memory it frees those fields, which the
    // certificate frees again later (libcrypto issue 27736): a crash. The
    // same RSA key in the library's built-in form takes the path that sets
    // the identifier directly. The signature is the same: the key, padding
    // and digest are.
    PkeyPtr builtInForm;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        RsaPtr rsa(EVP_PKEY_get1_RSA(key));
        builtInForm.reset(EVP_PKEY_new());
        if (!rsa || !builtInForm || EVP_PKEY_assign_RSA(builtInForm.get(), rsa.get()) != 1) return false;
        rsa.release();  // the container owns the key now
        key = builtInForm.get();
    }
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!context) return false;
    if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, key) != 1) return false;
    return X509_sign_ctx(certificate, context.get()) > 0;
}

Status signWithCa(const EVP_MD* digest, X509* certificate, X509* caCertificate, EVP_PKEY* caKey,
               int validityDays, CONF* config, const char* configSection) {
    {
        // X509_get_pubkey hands out a reference of its own.
        PkeyPtr caPublicKey(X509_get_pubkey(caCertificate));
        if (!caPublicKey) return Problem(failure::kCaPublicKey);
        // Completes a certificate key that lacks its domain parameters; a
        // failed copy shows as a mismatch below, so its error is dropped.
        if (EVP_PKEY_copy_parameters(caPublicKey.get(), caKey) != 1) ERR_clear_error();
    }

    Outcome<Asn1IntegerPtr> serial = newCaSerial();
    if (!serial) return std::move(serial.error());

    if (X509_check_private_key(caCertificate, caKey) != 1)
        return Problem(failure::kCaKeyMismatch);
    if (X509_set_issuer_name(certificate, X509_get_subject_name(caCertificate)) != 1)
        return Problem(failure::kSetIssuerName);
    if (X509_set_serialNumber(certificate, serial->get()) != 1)  // copies the serial
        return Problem(failure::kSetSerial);
    if (X509_gmtime_adj(X509_getm_notBefore(certificate), 0) == nullptr)
        return Problem(failure::kSetNotBefore);
    if (X509_time_adj_ex(X509_getm_notAfter(certificate), validityDays, 0, nullptr) == nullptr)
        return Problem(failure::kSetNotAfter);
    if (X509_set_version(certificate, kVersion3) != 1) return Problem(failure::kSetVersion);

    // The issuer certificate lets authorityKeyIdentifier take the CA's key
    // identifier; the configuration resolves "@section" references.
    X509V3_CTX context;
    X509V3_set_ctx(&context, caCertificate, certificate, nullptr, nullptr, 0);
    X509V3_set_nconf(&context, config);
    if (X509V3_EXT_add_nconf(config, &context, configSection, certificate) != 1)
        return Problem(failure::kAddExtensions);

    if (!signCertificate(certificate, caKey, digest))
        return Problem(failure::kSignCertificate);
    return kSucceeded;
}

}  // namespace kelvo
