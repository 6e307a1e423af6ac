// An issued certificate read back with the openssl tool: its DER structure
// from "openssl asn1parse", its alternative names as the library reads them.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "test_ca.h"

namespace kelvo::e2e {

struct NameEntry {
    std::string field;  // as openssl names the attribute: countryName, ...
    std::string value;
    bool operator==(const NameEntry& other) const { return field == other.field && value == other.value; }
};

struct Extension {
    std::string name;  // as openssl names it: "X509v3 Basic Constraints", ...
    bool critical = false;
    std::string valueHex;  // the DER inside the extension's OCTET STRING
};

struct CertificateProfile {
    std::string version;                  // the explicit version INTEGER: "02" is version 3
    std::string serial;                   // the DER content bytes of the serial number INTEGER
    std::string signatureAlgorithm;       // inside tbsCertificate
    std::string outerSignatureAlgorithm;  // beside the signature
    std::vector<NameEntry> issuer;
    std::vector<NameEntry> subject;
    size_t subjectSets = 0;                   // relative distinguished names in the subject
    std::string notBeforeType, notAfterType;  // UTCTIME or GENERALIZEDTIME
    std::time_t notBefore = 0, notAfter = 0;
    std::vector<Extension> extensions;  // in certificate order
    std::string subjectAltNames;        // one line, as openssl prints it
    std::string publicKeyPem;

    const Extension* extension(const std::string& name) const;
};

CertificateProfile readCertificateProfile(const fs::path& pemFile);

// The public key of a private key file, as PEM; pass phrase if encrypted.
std::string publicKeyOfKeyFile(const fs::path& keyFile, const std::string& passPhrase = {});

}  // namespace kelvo::e2e
