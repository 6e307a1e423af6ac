// Owning handles for libcrypto objects: each releases its object with the
// library's matching function when it goes out of scope, so every exit path
// of a stage frees what the stage created.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

namespace kelvo {

template <typename T, void (*Release)(T*)>
struct ReleaseWith {
    void operator()(T* object) const { Release(object); }
};

// BIO_free returns int; BIO_free_all does not, and frees a single BIO too.
using BioPtr = std::unique_ptr<BIO, ReleaseWith<BIO, BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, ReleaseWith<BIGNUM, BN_free>>;
using RsaPtr = std::unique_ptr<RSA, ReleaseWith<RSA, RSA_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, ReleaseWith<EVP_PKEY, EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, ReleaseWith<EVP_MD_CTX, EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, ReleaseWith<X509, X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, ReleaseWith<X509_REQ, X509_REQ_free>>;
using ConfPtr = std::unique_ptr<CONF, ReleaseWith<CONF, NCONF_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, ReleaseWith<ASN1_INTEGER, ASN1_INTEGER_free>>;
using UiPtr = std::unique_ptr<UI, ReleaseWith<UI, UI_free>>;

inline void freeOpensslString(char* text) { OPENSSL_free(text); }
using OpensslStringPtr = std::unique_ptr<char, ReleaseWith<char, freeOpensslString>>;

// What a memory stream holds, for as long as the stream lives and is not written.
inline std::string_view memoryText(BIO* stream) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(stream, &data);
    return {data, static_cast<size_t>(size)};
}

}  // namespace kelvo
