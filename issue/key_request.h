// The machine's new key pair and the self-signed request that carries it.
#pragma once

#include <cstddef>
#include <string>

#include "cryptoenv/ossl_ptr.h"

namespace kelvo {

// The maker's contact address, placed in the subject of every request.
inline constexpr const char* subjectEmailAddress = "certificates@kelvo.example";

struct KeyAndRequest {
    BignumPtr exponent;
    RsaPtr rsaKey;         // set until the key container takes the key
    PkeyPtr keyContainer;  // owns the RSA key once assigned
    X509ReqPtr request;

    // The RSA key wherever it is held now.
    const RSA* rsa() const;
};

// The most characters the library accepts in a common name (ub-common-name,
// RFC 5280 appendix A.1). It counts the characters of UTF-8 text and the
// bytes of single-byte text.
inline constexpr size_t kCommonNameLimit = 64;

// name cut to kCommonNameLimit characters when it is valid UTF-8 (ASCII
// included), else to kCommonNameLimit bytes: what the library counts.
std::string limitCommonName(const std::string& name);

// 0 when the subject can take commonName; otherwise a line saying why not,
// then the failure line, and its code (the one of the subject's entry).
int checkCommonName(const std::string& commonName);

// Generates an RSA-2048 key (e = 65537) and a request with the fixed subject
// and commonName (which passed checkCommonName), signed with SHA-1. Gives 0, or the failure's code after
// its line; what was made so far stays in parts for the caller to release.
int makeKeyAndRequest(const std::string& commonName, KeyAndRequest& parts);

}  // namespace kelvo
