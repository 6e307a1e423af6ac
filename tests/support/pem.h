// PEM text read back with the crypto library, the way every suite checks
// what the program wrote or what a test CA holds.
#pragma once

#include <string>

#include "cryptoenv/ossl_ptr.h"

namespace kelvo::test {

// The first certificate in pem; null when it holds none.
X509Ptr certificateFromPem(const std::string& pem);

// The private key in pem, opened with passPhrase when it is encrypted (never
// by asking on a terminal); null when it holds none or the phrase is wrong.
PkeyPtr privateKeyFromPem(const std::string& pem, const std::string& passPhrase = {});

// Whether the key in keyPem belongs to the certificate in certificatePem.
bool keyMatchesCertificate(const std::string& certificatePem, const std::string& keyPem,
                           const std::string& passPhrase = {});

}  // namespace kelvo::test
