// Turns the CA settings into library objects: decoded PEM text in memory
// streams, then the CA certificate and the CA private key.
#pragma once

#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "cryptoenv/ossl_ptr.h"

namespace kelvo {

enum class CaTextStatus { kLoaded, kNoStream, kWriteFailed };

// Decodes one base64 setting into a new memory stream positioned at its start.
// The decoded text is wiped once the stream holds its copy.
CaTextStatus loadCaText(std::string_view setting, BioPtr& stream);

// Reads the first certificate block (plain or trusted form); null if none.
X509* readCaCertificate(BIO* stream);

// Reads the private key, asking on the console for the pass phrase of an
// encrypted block; null if none results.
EVP_PKEY* readCaPrivateKey(BIO* stream);

}  // namespace kelvo
