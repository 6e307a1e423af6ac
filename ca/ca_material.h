// Turns the CA settings into library objects: decoded PEM text in memory
// streams, then the CA certificate and the CA private key.
#pragma once

#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cryptoenv/ossl_ptr.h"
#include "report/result_codes.h"

namespace kelvo {

// Decodes one base64 setting into a new secure memory stream positioned at
// its start. Gives 0, or getFailure's code when there is no stream and
// writeFailure's when it cannot take the text, after their lines.
int loadCaText(std::string_view setting, BioPtr& stream, const Failure& getFailure, const Failure& writeFailure);

// Reads the first certificate block (plain or trusted form); null if none.
X509* readCaCertificate(BIO* stream);

// Reads the private key, asking on the console for the pass phrase of an
// encrypted block; null if none results.
EVP_PKEY* readCaPrivateKey(BIO* stream);

}  // namespace kelvo
