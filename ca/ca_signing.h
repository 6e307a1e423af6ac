// Completes a certificate built from a request and signs it with the CA.
#pragma once

#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "report/problem.h"

namespace kelvo {

// Sets issuer, a fresh serial, validity (now to now + validityDays days),
// version 3 and the extensions of configSection, then signs with caKey and
// digest. A failure carries its own code (-101 and below), which is only
// printed: the caller reports it under its own. The CA objects and the
// configuration are only lent.
Status signWithCa(const EVP_MD* digest, X509* certificate, X509* caCertificate, EVP_PKEY* caKey,
               int validityDays, CONF* config, const char* configSection);

// Signs certificate through a digest-sign context.
bool signCertificate(X509* certificate, EVP_PKEY* key, const EVP_MD* digest);

}  // namespace kelvo
