/*
 * Reads a certificate's subject alternative names back through OpenSSL's decoder and turns each
 * into one string that a test can compare. The PEM overload parses its text and hands over to the
 * X509 overload, which decodes the extension into a stack it owns, copies every entry out and then
 * frees the stack.
 */
#include "tests/support/certificate_names.h"

#include <openssl/x509v3.h>

#include "cryptoenv/ossl_ptr.h"
#include "tests/support/pem.h"

namespace kelvo::test {

namespace {

std::string bytesOf(const ASN1_STRING* text) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<size_t>(ASN1_STRING_length(text)));
}

std::string addressText(const ASN1_OCTET_STRING* address) {
    const std::string bytes = bytesOf(address);
    std::string text;
    for (const char byte : bytes) {
        // Through unsigned char, since a negative char would turn into a huge value and index
        // kDigits out of range.
        const unsigned value = static_cast<unsigned char>(byte);
        if (bytes.size() == 4) {
            text += (text.empty() ? "" : ".") + std::to_string(value);
        } else {
            static const char kDigits[] = "0123456789ABCDEF";
            text += {kDigits[value >> 4], kDigits[value & 15]};
        }
    }
    return text;
}

}  // namespace

std::vector<std::string> subjectAltNames(const X509* certificate) {
    std::vector<std::string> names;
    auto* general = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    // Without the extension the stack is null and its count is -1, so the loop is skipped and the
    // list stays empty.
    for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        if (name->type == GEN_DNS) {
            names.push_back("DNS:" + bytesOf(name->d.dNSName));
        } else if (name->type == GEN_IPADD) {
            names.push_back("IP Address:" + addressText(name->d.iPAddress));
        } else {
            names.push_back("other name of type " + std::to_string(name->type));
        }
    }
    GENERAL_NAMES_free(general);
    return names;
}

std::vector<std::string> subjectAltNames(const std::string& certificatePem) {
    const X509Ptr certificate = certificateFromPem(certificatePem);
    return certificate ? subjectAltNames(certificate.get()) : std::vector<std::string>{};
}

}  // namespace kelvo::test
