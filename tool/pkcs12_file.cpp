/*
 * Packs a certificate, its key and an optional CA certificate into PKCS#12 bytes under one pass
 * phrase. The chosen form sets the cipher and the MAC digest together; the structure is created
 * first, given its MAC next and encoded last, because the MAC covers the finished content.
 */
#include "tool/pkcs12_file.h"

#include <memory>

#include <openssl/pkcs12.h>

#include "cryptoenv/ossl_ptr.h"
#include "tool/tool_results.h"

namespace kelvo::tool {

namespace {

constexpr int kIterations = 2048;  // the library's and Windows' own default

using Pkcs12Ptr = std::unique_ptr<PKCS12, ReleaseWith<PKCS12, PKCS12_free>>;
// Frees the stack but not the certificates in it: sk_X509_push takes no reference, so ca still
// belongs to the caller.
void freeCertificates(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using CertificateStackPtr = std::unique_ptr<STACK_OF(X509), ReleaseWith<STACK_OF(X509), freeCertificates>>;

}  // namespace

Outcome<SecureText> makePkcs12(X509* certificate, EVP_PKEY* key, X509* ca, const SecureText& passPhrase,
                               Pkcs12Form form, const std::string& friendlyName) {
    const bool legacy = form == Pkcs12Form::kLegacy;
    const int cipher = legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : NID_aes_256_cbc;
    // Without a CA certificate the chain stays empty but valid.
    CertificateStackPtr chain(sk_X509_new_null());
    if (!chain || (ca != nullptr && sk_X509_push(chain.get(), ca) == 0))
        return Problem(failure::kPkcs12, FailureDetail::libraryErrors());
    // No MAC from the maker (-1): it is set below with the form's digest.
    Pkcs12Ptr pkcs12(PKCS12_create(passPhrase.c_str(), friendlyName.c_str(), key, certificate, chain.get(), cipher,
                                   cipher, kIterations, -1, 0));
    // The null salt with length 0 makes the library generate a random one.
    if (!pkcs12 || PKCS12_set_mac(pkcs12.get(), passPhrase.c_str(), static_cast<int>(passPhrase.size()), nullptr, 0,
                                  kIterations, legacy ? EVP_sha1() : EVP_sha256()) != 1)
        return Problem(failure::kPkcs12,
                       FailureDetail::line(std::string("the library cannot make the ") +
                                           (legacy ? "3DES/SHA-1" : "AES-256/SHA-256") + " PKCS#12 form")
                           .withLibraryErrors());
    // Starting from null makes i2d_PKCS12 allocate the buffer, which is ours to free once its
    // bytes are copied.
    unsigned char* bytes = nullptr;
    const int size = i2d_PKCS12(pkcs12.get(), &bytes);
    if (size <= 0) return Problem(failure::kPkcs12, FailureDetail::libraryErrors());
    SecureText der(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    OPENSSL_clear_free(bytes, static_cast<size_t>(size));
    return der;
}

}  // namespace kelvo::tool
