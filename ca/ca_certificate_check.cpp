#include "ca/ca_certificate_check.h"

#include <ctime>
#include <string>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include "cryptoenv/ossl_ptr.h"

namespace kelvo {

namespace {

// "CA certificate <what> <time>", the time in the library's own form.
std::string timeLine(const char* what, const ASN1_TIME* time) {
    std::string line = std::string("CA certificate ") + what + " ";
    BioPtr text(BIO_new(BIO_s_mem()));
    if (text && ASN1_TIME_print(text.get(), time) == 1) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(text.get(), &data);
        line.append(data, static_cast<size_t>(size));
    } else {
        line += "(unreadable time)";
    }
    return line;
}

// X509_cmp_time: -1 when time lies at or before now, 1 after it, 0 when unreadable.
int compareWithNow(const ASN1_TIME* time, int64_t now) {
    std::time_t at = static_cast<std::time_t>(now);
    return X509_cmp_time(time, &at);
}

// A CA that is not yet valid may sign: every client with a correct clock
// accepts its certificates from its start on, while one that expired never
// will again.
Status checkValidityPeriod(const X509* caCertificate, int64_t now) {
    const ASN1_TIME* notBefore = X509_get0_notBefore(caCertificate);
    const ASN1_TIME* notAfter = X509_get0_notAfter(caCertificate);
    if (compareWithNow(notBefore, now) == 0) {
        return Problem(failure::kCaCertificateTime,
                       FailureDetail::line(timeLine("has an unreadable start of validity:", notBefore)));
    }
    const int endsAt = compareWithNow(notAfter, now);
    if (endsAt <= 0) {
        return Problem(failure::kCaCertificateTime,
                       FailureDetail::line(
                           timeLine(endsAt == 0 ? "has an unreadable end of validity:" : "expired", notAfter)));
    }
    return kSucceeded;
}

Warning notYetValidWarning(const X509* caCertificate, int64_t now) {
    const ASN1_TIME* notBefore = X509_get0_notBefore(caCertificate);
    if (compareWithNow(notBefore, now) <= 0) return std::nullopt;
    return "warning: " + timeLine("is not valid before", notBefore) + "; clients accept the certificate from then on";
}

// The reason X509_check_ca refused the certificate, as a user can mend it.
const char* notCaReason(X509* caCertificate) {
    const uint32_t flags = X509_get_extension_flags(caCertificate);
    if ((flags & EXFLAG_BCONS) != 0 && (flags & EXFLAG_CA) == 0) return "basicConstraints says CA:FALSE";
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(caCertificate) & KU_KEY_CERT_SIGN) == 0)
        return "keyUsage lacks keyCertSign";
    return "it has neither basicConstraints CA:TRUE nor keyUsage keyCertSign";
}

}  // namespace

Outcome<Warning> checkCaCertificate(X509* caCertificate, int64_t now) {
    if (Status problem = checkValidityPeriod(caCertificate, now)) return std::move(*problem);
    // 0 is the library's "not a CA"; a version 1 self-signed root passes (3).
    if (X509_check_ca(caCertificate) == 0) {
        return Problem(failure::kCaCertificateNotCa,
                       FailureDetail::line(std::string("CA certificate may not sign certificates: ") +
                                           notCaReason(caCertificate)));
    }
    return notYetValidWarning(caCertificate, now);
}

}  // namespace kelvo
