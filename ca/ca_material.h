// The CA's material for one run: the settings file's two texts, decoded
// into memory streams, then the CA certificate and the CA private key.
#pragma once

#include <string>

#include <openssl/bio.h>

#include "cryptoenv/ossl_ptr.h"
#include "report/problem.h"

namespace kelvo {

// Each text in a secure memory stream positioned at its start: the key's
// may be unencrypted.
struct CaTexts {
    BioPtr certificate;
    BioPtr privateKey;
};

// Reads the settings file at settingsPath and decodes both of its entries.
Outcome<CaTexts> loadCaTexts(const std::string& settingsPath);

// The first certificate block of text (plain or trusted form).
Outcome<X509Ptr> loadCaCertificate(BIO* text);

// The private key of text, asking on the console for the pass phrase of an
// encrypted block.
Outcome<PkeyPtr> loadCaKey(BIO* text);

}  // namespace kelvo
