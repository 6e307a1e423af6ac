#include "issue/key_request.h"

#include <climits>
#include <optional>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "text/ascii.h"

namespace kelvo {

namespace {

constexpr int kRsaBits = 2048;
constexpr unsigned long kPublicExponent = 65537;
constexpr long kRequestVersion1 = 0;  // PKCS#10 counts versions from 0

struct SubjectEntry {
    const char* field;
    const char* value;
    Failure failure;
    int type = MBSTRING_ASC;
};

// The characters of text as the library reads UTF-8 (UTF8_getc), each with
// its length in bytes; nullopt when text is no valid UTF-8.
std::optional<std::vector<size_t>> utf8CharacterLengths(const std::string& text) {
    std::vector<size_t> lengths;
    for (size_t at = 0; at < text.size();) {
        unsigned long character = 0;
        const int length = UTF8_getc(reinterpret_cast<const unsigned char*>(text.data() + at),
                                     static_cast<int>(std::min<size_t>(text.size() - at, INT_MAX)), &character);
        if (length <= 0) return std::nullopt;
        lengths.push_back(static_cast<size_t>(length));
        at += static_cast<size_t>(length);
    }
    return lengths;
}

// How the common name's text reaches the library: ASCII as it always was
// (so such certificates stay byte for byte the same), other valid UTF-8 as
// UTF-8, anything else as single-byte text.
int commonNameType(const std::string& name) {
    return !ascii::isAscii(name) && utf8CharacterLengths(name) ? MBSTRING_UTF8 : MBSTRING_ASC;
}

// The length the library holds against the limit: characters of UTF-8
// text, bytes of single-byte text.
size_t commonNameLength(const std::string& name) {
    if (commonNameType(name) != MBSTRING_UTF8) return name.size();
    return utf8CharacterLengths(name)->size();
}

Status addSubject(X509_NAME* subject, const std::string& commonName) {
    const SubjectEntry entries[] = {
        {"C", "BR", failure::kAddCountry},
        {"ST", "SP", failure::kAddState},
        {"L", "Sao Paulo", failure::kAddCity},
        {"O", "KELVO", failure::kAddOrganization},
        {"OU", "KELVO - Tecnologia", failure::kAddUnit},
        {"emailAddress", subjectEmailAddress, failure::kAddEmail},
        {"CN", commonName.c_str(), failure::kAddCommonName, commonNameType(commonName)},
    };
    for (const SubjectEntry& entry : entries) {
        // Appended (position -1), each in a relative distinguished name of its own (set 0).
        if (X509_NAME_add_entry_by_txt(subject, entry.field, entry.type,
                                       reinterpret_cast<const unsigned char*>(entry.value), -1, -1,
                                       0) != 1)
            return Problem(entry.failure);
    }
    return kSucceeded;
}

}  // namespace

std::string limitCommonName(const std::string& name) {
    if (commonNameType(name) != MBSTRING_UTF8) return name.substr(0, kCommonNameLimit);
    const std::vector<size_t> lengths = *utf8CharacterLengths(name);
    size_t end = 0;
    for (size_t i = 0; i < lengths.size() && i < kCommonNameLimit; ++i) end += lengths[i];
    return name.substr(0, end);
}

Status checkCommonName(const std::string& commonName) {
    // Only an -issuer name can be too long; a name formed from a host was cut
    // to fit. Counted as the library counts it: characters of UTF-8 text,
    // else bytes.
    const size_t length = commonNameLength(commonName);
    if (length <= kCommonNameLimit) return kSucceeded;
    return Problem(failure::kAddCommonName,
                   FailureDetail::line("the common name is limited to " + std::to_string(kCommonNameLimit) +
                                       " characters; this one has " + std::to_string(length)));
}

Outcome<KeyAndRequest> makeKeyAndRequest(const std::string& commonName) {
    BignumPtr exponent(BN_new());
    if (!exponent) return Problem(failure::kGetBignum);
    if (BN_set_word(exponent.get(), kPublicExponent) != 1) return Problem(failure::kSetExponent);

    RsaPtr rsa(RSA_new());
    if (!rsa) return Problem(failure::kGetRsa);
    if (RSA_generate_key_ex(rsa.get(), kRsaBits, exponent.get(), nullptr) != 1)
        return Problem(failure::kGenerateRsa);

    KeyAndRequest made;
    made.request.reset(X509_REQ_new());
    if (!made.request) return Problem(failure::kGetRequest);
    if (X509_REQ_set_version(made.request.get(), kRequestVersion1) != 1)
        return Problem(failure::kSetRequestVersion);

    X509_NAME* subject = X509_REQ_get_subject_name(made.request.get());  // owned by the request
    if (subject == nullptr) return Problem(failure::kGetSubjectName);
    if (Status problem = addSubject(subject, commonName)) return std::move(*problem);

    made.key.reset(EVP_PKEY_new());
    if (!made.key) return Problem(failure::kGetKeyContainer);
    if (EVP_PKEY_assign(made.key.get(), EVP_PKEY_RSA, rsa.get()) != 1) return Problem(failure::kAssignRsa);
    rsa.release();  // the container owns the key now

    if (X509_REQ_set_pubkey(made.request.get(), made.key.get()) != 1)
        return Problem(failure::kSetRequestKey);

    const int signature = X509_REQ_sign(made.request.get(), made.key.get(), EVP_sha1());
    if (signature <= 0) {
        return Problem(failure::kSignRequest,
                       FailureDetail::line("error to sign. return: " + std::to_string(signature)));
    }
    return made;
}

Outcome<BioPtr> encodeKey(const KeyAndRequest& keyAndRequest, const std::string& passPhrase) {
    BioPtr pem(BIO_new(BIO_s_secmem()));
    if (!pem) return Problem(failure::kSaveKey, FailureDetail::libraryErrors());
    const bool protect = !passPhrase.empty();
    // Handed over with its length: the library's default callback would cut
    // it to its buffer without a word.
    auto* phrase = reinterpret_cast<const unsigned char*>(passPhrase.data());
    if (PEM_write_bio_RSAPrivateKey(pem.get(), EVP_PKEY_get0_RSA(keyAndRequest.key.get()),
                                    protect ? EVP_des_ede3_cbc() : nullptr, protect ? phrase : nullptr,
                                    protect ? static_cast<int>(passPhrase.size()) : 0, nullptr, nullptr) != 1)
        return Problem(failure::kSaveKey, FailureDetail::libraryErrors());
    return pem;
}

}  // namespace kelvo
