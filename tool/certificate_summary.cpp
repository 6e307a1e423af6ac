/*
 * Turns an X.509 certificate into a plain record of strings and prints that record in two forms,
 * aligned text for people and a JSON object for programs. summarize does all the reading through
 * OpenSSL and copies what it finds, so summaryText and summaryJson work from the record alone and
 * need no live certificate. The file-local helpers format digests, IP addresses, lists and JSON
 * strings, and keep no state between calls.
 */
#include "tool/certificate_summary.h"

#include <cstdio>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "cryptoenv/ossl_ptr.h"
#include "tool/material.h"
#include "tool/settings_check.h"

namespace kelvo::tool {

namespace {

// Two uppercase digits per byte, high half first and without separators: 0xA7 gives index 10, 'A',
// then index 7, '7'.
std::string hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Hashes the certificate's whole DER encoding, signature included. A failed digest becomes a
// visible placeholder in the output, not an error to the caller; a SHA-1 result is 40 digits, a
// SHA-256 one 64.
std::string digest(const X509* certificate, const EVP_MD* md) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(certificate, md, bytes, &size) != 1) return "(unreadable)";
    return hex(bytes, size);
}

// Four bytes are shown as dotted IPv4. Other lengths are read as big-endian 16-bit groups without
// leading zeros, so 20 01 0d b8 starts "2001:db8". Runs of zero groups are written out, never
// shortened to "::".
std::string addressText(const ASN1_OCTET_STRING* address) {
    const unsigned char* bytes = ASN1_STRING_get0_data(address);
    const int size = ASN1_STRING_length(address);
    char text[64];
    if (size == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return text;
    }
    std::string shown;
    // The bound i + 1 < size keeps bytes[i + 1] inside the data; an odd last byte is left out, and
    // an empty address gives an empty string.
    for (int i = 0; i + 1 < size; i += 2) {
        std::snprintf(text, sizeof text, "%s%x", i == 0 ? "" : ":", (bytes[i] << 8) | bytes[i + 1]);
        shown += text;
    }
    return shown;
}

std::string jsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': quoted += "\\\""; break;
            case '\\': quoted += "\\\\"; break;
            case '\n': quoted += "\\n"; break;
            case '\r': quoted += "\\r"; break;
            case '\t': quoted += "\\t"; break;
            default:
                // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be
                // negative, compare below 0x20 and be escaped as a control character. Bytes from
                // 0x80 up are copied unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    quoted += escaped;
                } else {
                    quoted += c;
                }
        }
    }
    return quoted + "\"";
}

std::string jsonList(const std::vector<std::string>& items) {
    std::string list = "[";
    for (size_t i = 0; i < items.size(); ++i) list += (i == 0 ? "" : ", ") + jsonString(items[i]);
    return list + "]";
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "" : ", ") + items[i];
    return text.empty() ? "(none)" : text;
}

}  // namespace

std::string thumbprint(const X509* certificate) { return digest(certificate, EVP_sha1()); }

// ca may be null; the CA expiry fields then stay unset, and caUnknown, which is not filled in
// here, is what summaryText prints as the reason.
CertificateSummary summarize(X509* certificate, X509* ca) {
    CertificateSummary summary;
    summary.subject = nameText(X509_get_subject_name(certificate));
    summary.issuer = nameText(X509_get_issuer_name(certificate));
    // Null when the certificate has no such extension or it cannot be decoded; both name lists
    // then stay empty. The decoded list belongs to this function, so its strings are copied out
    // before it is freed.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            // Built from pointer and length, since an ASN.1 string may contain zero bytes.
            summary.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                          static_cast<size_t>(ASN1_STRING_length(dns)));
        } else if (name->type == GEN_IPADD) {
            summary.addresses.push_back(addressText(name->d.iPAddress));
        }
    }
    GENERAL_NAMES_free(names);
    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    if (serial) {
        OpensslStringPtr text(BN_bn2hex(serial.get()));
        if (text) summary.serial = text.get();
    }
    summary.notBefore = timeText(X509_get0_notBefore(certificate));
    summary.notAfter = timeText(X509_get0_notAfter(certificate));
    summary.notBeforeIso = timeText(X509_get0_notBefore(certificate), true);
    summary.notAfterIso = timeText(X509_get0_notAfter(certificate), true);
    if (ca != nullptr) {
        summary.caNotAfter = timeText(X509_get0_notAfter(ca));
        summary.caNotAfterIso = timeText(X509_get0_notAfter(ca), true);
    }
    summary.thumbprint = thumbprint(certificate);
    summary.sha256 = digest(certificate, EVP_sha256());
    return summary;
}

std::string summaryText(const CertificateSummary& s) {
    std::string text;
    text += "subject     : " + s.subject + "\n";
    text += "dns names   : " + joined(s.dnsNames) + "\n";
    text += "addresses   : " + joined(s.addresses) + "\n";
    text += "serial      : " + s.serial + "\n";
    text += "issuer      : " + s.issuer + "\n";
    text += "valid from  : " + s.notBefore + "\n";
    text += "expires     : " + s.notAfter + "\n";
    // An unset CA expiry is explained in words here, whereas summaryJson writes a bare null.
    text += "ca expires  : " + (s.caNotAfter ? *s.caNotAfter + " (clients stop trusting the certificate then)"
                                             : "unknown: " + s.caUnknown) +
            "\n";
    text += "thumbprint  : " + s.thumbprint + "\n";
    text += "sha256      : " + s.sha256 + "\n";
    return text;
}

std::string summaryJson(const CertificateSummary& s) {
    std::string json = "{\n";
    json += "  \"subject\": " + jsonString(s.subject) + ",\n";
    json += "  \"dns_names\": " + jsonList(s.dnsNames) + ",\n";
    json += "  \"ip_addresses\": " + jsonList(s.addresses) + ",\n";
    json += "  \"serial\": " + jsonString(s.serial) + ",\n";
    json += "  \"issuer\": " + jsonString(s.issuer) + ",\n";
    json += "  \"not_before\": " + jsonString(s.notBeforeIso) + ",\n";
    json += "  \"not_after\": " + jsonString(s.notAfterIso) + ",\n";
    json += "  \"ca_not_after\": " + (s.caNotAfterIso ? jsonString(*s.caNotAfterIso) : std::string("null")) + ",\n";
    json += "  \"thumbprint\": " + jsonString(s.thumbprint) + ",\n";
    // The last member carries no comma, which JSON forbids before the closing brace; a member
    // added after it must move that comma.
    json += "  \"sha256\": " + jsonString(s.sha256) + "\n";
    return json + "}\n";
}

}  // namespace kelvo::tool
