// What the companion reads: the CA certificate (from the settings file or
// a file ca-cert wrote), and the certificate and key the main program
// wrote, each with a line saying what is wrong when it cannot be used.
#pragma once

#include <optional>
#include <string>

#include "cryptoenv/ossl_ptr.h"
#include "cryptoenv/secure_text.h"
#include "report/problem.h"

namespace kelvo::tool {

// Where a pass phrase comes from: a file (its first line), else the console.
struct PassPhraseSource {
    std::string file;  // empty: ask at the console
};

// Why a key's text could not be made a key, read from the library's records
// after a failed read.
enum class KeyTextFault { kNoKey, kWrongPassPhrase, kNoPassPhrase, kCipherNotOffered, kUnreadable };

// The first line of a pass-phrase file (without its line end), at least
// one byte and at most 1,024; kPassPhraseFile otherwise.
Outcome<SecureText> readPassPhraseFile(const std::string& name);

// The CA certificate in the settings file at settingsPath, checked as the
// settings check does, without reading the key.
Outcome<X509Ptr> caCertificateFromSettings(const std::string& settingsPath);

// The CA certificate: from caFile (PEM or DER) when given, else from the
// settings file at settingsPath.
Outcome<X509Ptr> loadCaCertificateFor(const std::string& caFile, const std::string& settingsPath);

// The first certificate in a PEM or DER file.
Outcome<X509Ptr> loadCertificateFile(const std::string& name);

// The private key in a PEM file, asking for its pass phrase when it is
// encrypted ("Enter pass phrase for <name>:") unless source names a file.
Outcome<PkeyPtr> loadKeyFile(const std::string& name, const PassPhraseSource& source);

// kNotAPair unless key is the private key of certificate's public key.
Status checkPair(X509* certificate, EVP_PKEY* key, const std::string& what);

// kCertificateFile unless ca signed certificate.
Status checkIssuedBy(X509* certificate, X509* ca, const std::string& certificateName);

// Reads a private key from text (PEM), telling why it cannot.
struct KeyRead {
    PkeyPtr key;
    KeyTextFault fault = KeyTextFault::kUnreadable;
    std::string detail;  // for kCipherNotOffered: the cipher; else the block's name when it is no key
    std::optional<Problem> passPhraseFile;  // the pass-phrase file could not be used
};
KeyRead readPrivateKey(BIO* text, const PassPhraseSource& source, const char* description);

// "YYYY-MM-DD HH:MM:SS UTC", or "YYYY-MM-DDTHH:MM:SSZ" for JSON.
std::string timeText(const ASN1_TIME* time, bool iso = false);

}  // namespace kelvo::tool
