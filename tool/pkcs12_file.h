// The PKCS#12 (PFX) form of a certificate, its key and the CA certificate.
#pragma once

#include <string>

#include <openssl/x509.h>

#include "cryptoenv/secure_text.h"
#include "report/problem.h"

namespace kelvo::tool {

enum class Pkcs12Form {
    kModern,  // AES-256-CBC (PBES2, PBKDF2 with HMAC-SHA-256), MAC SHA-256: Windows 10 1709, Server 2019 and later
    kLegacy,  // 3DES (pbeWithSHAAnd3-KeyTripleDES-CBC), MAC SHA-1: Windows Server 2016 and older
};

// The DER bytes, in wiped memory (they hold the key, encrypted); ca may be
// null. The friendly name is what the Windows store shows.
Outcome<SecureText> makePkcs12(X509* certificate, EVP_PKEY* key, X509* ca, const SecureText& passPhrase,
                               Pkcs12Form form, const std::string& friendlyName);

}  // namespace kelvo::tool
