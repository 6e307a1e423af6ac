#include "issue/key_request.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "report/console.h"
#include "report/result_codes.h"

namespace kelvo {

namespace {

constexpr int kRsaBits = 2048;
constexpr unsigned long kPublicExponent = 65537;
constexpr long kRequestVersion1 = 0;  // PKCS#10 counts versions from 0

struct SubjectEntry {
    const char* field;
    const char* value;
    Failure failure;
};

int addSubject(X509_NAME* subject, const std::string& commonName) {
    const SubjectEntry entries[] = {
        {"C", "BR", failure::kAddCountry},
        {"ST", "SP", failure::kAddState},
        {"L", "Sao Paulo", failure::kAddCity},
        {"O", "KELVO", failure::kAddOrganization},
        {"OU", "KELVO - Tecnologia", failure::kAddUnit},
        {"emailAddress", subjectEmailAddress, failure::kAddEmail},
        {"CN", commonName.c_str(), failure::kAddCommonName},
    };
    for (const SubjectEntry& entry : entries) {
        // Appended (position -1), each in a relative distinguished name of its own (set 0).
        if (X509_NAME_add_entry_by_txt(subject, entry.field, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(entry.value), -1, -1,
                                       0) != 1)
            return reportFailure(entry.failure);
    }
    return kSuccess;
}

bool continuesUtf8Sequence(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string limitCommonName(const std::string& name) {
    if (name.size() <= kCommonNameLimit) return name;
    size_t end = kCommonNameLimit;
    while (end > 0 && continuesUtf8Sequence(name[end])) --end;
    return name.substr(0, end);
}

int checkCommonName(const std::string& commonName) {
    // Only an -issuer name can be too long; a name formed from a host was cut to fit.
    if (commonName.size() <= kCommonNameLimit) return kSuccess;
    return reportFailure(failure::kAddCommonName,
                         FailureDetail::line("the common name is limited to " + std::to_string(kCommonNameLimit) +
                                             " characters; this one has " + std::to_string(commonName.size())));
}

const RSA* KeyAndRequest::rsa() const {
    return rsaKey ? rsaKey.get() : EVP_PKEY_get0_RSA(keyContainer.get());
}

int makeKeyAndRequest(const std::string& commonName, KeyAndRequest& parts) {
    parts.exponent.reset(BN_new());
    if (!parts.exponent) return reportFailure(failure::kGetBignum);
    if (BN_set_word(parts.exponent.get(), kPublicExponent) != 1)
        return reportFailure(failure::kSetExponent);

    parts.rsaKey.reset(RSA_new());
    if (!parts.rsaKey) return reportFailure(failure::kGetRsa);
    if (RSA_generate_key_ex(parts.rsaKey.get(), kRsaBits, parts.exponent.get(), nullptr) != 1)
        return reportFailure(failure::kGenerateRsa);

    parts.request.reset(X509_REQ_new());
    if (!parts.request) return reportFailure(failure::kGetRequest);
    if (X509_REQ_set_version(parts.request.get(), kRequestVersion1) != 1)
        return reportFailure(failure::kSetRequestVersion);

    X509_NAME* subject = X509_REQ_get_subject_name(parts.request.get());  // owned by the request
    if (subject == nullptr) return reportFailure(failure::kGetSubjectName);
    if (const int result = addSubject(subject, commonName); result != kSuccess) return result;

    parts.keyContainer.reset(EVP_PKEY_new());
    if (!parts.keyContainer) return reportFailure(failure::kGetKeyContainer);
    if (EVP_PKEY_assign(parts.keyContainer.get(), EVP_PKEY_RSA, parts.rsaKey.get()) != 1)
        return reportFailure(failure::kAssignRsa);
    parts.rsaKey.release();  // the container owns the key now

    if (X509_REQ_set_pubkey(parts.request.get(), parts.keyContainer.get()) != 1)
        return reportFailure(failure::kSetRequestKey);

    const int signature = X509_REQ_sign(parts.request.get(), parts.keyContainer.get(), EVP_sha1());
    if (signature <= 0) {
        return reportFailure(failure::kSignRequest,
                             FailureDetail::line("error to sign. return: " + std::to_string(signature)));
    }
    return kSuccess;
}

}  // namespace kelvo
