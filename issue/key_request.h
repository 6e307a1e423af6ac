// The machine's new key pair, the self-signed request that carries it, and
// the key's PEM text.
#pragma once

#include <cstddef>
#include <string>

#include "cryptoenv/ossl_ptr.h"
#include "report/problem.h"

namespace kelvo {

// The maker's contact address, placed in the subject of every request.
inline constexpr const char* subjectEmailAddress = "certificates@kelvo.example";

struct KeyAndRequest {
    PkeyPtr key;  // holds the RSA key
    X509ReqPtr request;
};

// The most characters the library accepts in a common name (ub-common-name,
// RFC 5280 appendix A.1). It counts the characters of UTF-8 text and the
// bytes of single-byte text.
inline constexpr size_t kCommonNameLimit = 64;

// name cut to kCommonNameLimit characters when it is valid UTF-8 (ASCII
// included), else to kCommonNameLimit bytes: what the library counts.
std::string limitCommonName(const std::string& name);

// Whether the subject can take commonName; the subject entry's failure,
// with a line saying why, when it cannot.
Status checkCommonName(const std::string& commonName);

// Generates an RSA-2048 key (e = 65537) and a request with the fixed subject
// and commonName (which passed checkCommonName), signed with SHA-1.
Outcome<KeyAndRequest> makeKeyAndRequest(const std::string& commonName);

// The key as a PEM block in the library's secure memory, so that the
// unprotected key never sits in the ordinary heap; encrypted with
// triple-DES under passPhrase unless that is empty.
Outcome<BioPtr> encodeKey(const KeyAndRequest& keyAndRequest, const std::string& passPhrase);

}  // namespace kelvo
