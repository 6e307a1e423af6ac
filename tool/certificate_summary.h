// show: what a certificate certifies, as text or JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

namespace kelvo::tool {

struct CertificateSummary {
    std::string subject;
    std::vector<std::string> dnsNames;
    std::vector<std::string> addresses;
    std::string serial;  // hex, as Windows shows it
    std::string issuer;
    std::string notBefore;
    std::string notAfter;
    std::string notBeforeIso;
    std::string notAfterIso;
    std::optional<std::string> caNotAfter;  // set when the CA certificate was read
    std::optional<std::string> caNotAfterIso;
    std::string caUnknown;                  // why it was not, otherwise
    std::string thumbprint;                 // SHA-1 of the DER, upper-case hex: Windows' thumbprint
    std::string sha256;
};

// ca may be null.
CertificateSummary summarize(X509* certificate, X509* ca);

// The certificate's SHA-1 thumbprint, as the Windows store names it.
std::string thumbprint(const X509* certificate);

std::string summaryText(const CertificateSummary& summary);
std::string summaryJson(const CertificateSummary& summary);

}  // namespace kelvo::tool
