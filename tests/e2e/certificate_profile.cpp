#include "certificate_profile.h"

#include <regex>
#include <sstream>
#include <stdexcept>

#include "test_ca.h"
#include "tests/support/certificate_names.h"

namespace kelvo::e2e {

namespace {

struct Asn1Line {
    size_t offset = 0;  // of the element in the DER
    size_t headerLength = 0;
    size_t depth = 0;
    size_t length = 0;
    std::string type;
    std::string value;
};

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Lines like "   13:d=2  hl=2 l=   9 prim: INTEGER           :E282B4831981D615".
std::vector<Asn1Line> parseAsn1Listing(const std::string& listing) {
    static const std::regex linePattern(
        R"(^\s*(\d+):d=(\d+)\s+hl=\s*(\d+)\s+l=\s*(\d+)\s+(?:prim|cons):\s?(.*)$)");
    std::vector<Asn1Line> lines;
    std::istringstream input(listing);
    std::string text;
    while (std::getline(input, text)) {
        std::smatch match;
        if (!std::regex_match(text, match, linePattern)) {
            // A value with a line break goes on in the next line.
            if (lines.empty()) throw std::runtime_error("asn1parse line: " + text);
            lines.back().value += "\n" + text;
            continue;
        }
        Asn1Line line;
        line.offset = std::stoul(match[1]);
        line.depth = std::stoul(match[2]);
        line.headerLength = std::stoul(match[3]);
        line.length = std::stoul(match[4]);
        const std::string rest = match[5];
        const size_t colon = rest.find(':');
        std::string type = trim(rest.substr(0, colon));
        const size_t hexDump = type.find("[HEX DUMP]");
        if (hexDump != std::string::npos) type = trim(type.substr(0, hexDump));
        line.type = type;
        if (colon != std::string::npos) line.value = rest.substr(colon + 1);
        lines.push_back(line);
    }
    return lines;
}

// Indexes of the elements directly inside the element at parent.
std::vector<size_t> childrenOf(const std::vector<Asn1Line>& lines, size_t parent) {
    std::vector<size_t> children;
    for (size_t i = parent + 1; i < lines.size() && lines[i].depth > lines[parent].depth; ++i)
        if (lines[i].depth == lines[parent].depth + 1) children.push_back(i);
    return children;
}

std::vector<NameEntry> nameEntries(const std::vector<Asn1Line>& lines, size_t name) {
    std::vector<NameEntry> entries;
    for (size_t set : childrenOf(lines, name))
        for (size_t attribute : childrenOf(lines, set)) {
            const std::vector<size_t> parts = childrenOf(lines, attribute);
            if (parts.size() != 2) throw std::runtime_error("name attribute without type and value");
            entries.push_back({lines[parts[0]].value, lines[parts[1]].value});
        }
    return entries;
}

std::time_t parseAsn1Time(const Asn1Line& line) {
    std::string digits = line.value;
    if (line.type == "UTCTIME") digits = (std::stoi(digits.substr(0, 2)) < 50 ? "20" : "19") + digits;
    std::tm broken{};
    broken.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    broken.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    broken.tm_mday = std::stoi(digits.substr(6, 2));
    broken.tm_hour = std::stoi(digits.substr(8, 2));
    broken.tm_min = std::stoi(digits.substr(10, 2));
    broken.tm_sec = std::stoi(digits.substr(12, 2));
    return timegm(&broken);
}

}  // namespace

const Extension* CertificateProfile::extension(const std::string& name) const {
    for (const Extension& candidate : extensions)
        if (candidate.name == name) return &candidate;
    return nullptr;
}

CertificateProfile readCertificateProfile(const fs::path& pemFile) {
    const std::vector<Asn1Line> lines = parseAsn1Listing(openssl({"asn1parse", "-in", pemFile.string()}));
    const std::vector<size_t> certificate = childrenOf(lines, 0);
    if (certificate.size() != 3) throw std::runtime_error("not a certificate: " + pemFile.string());
    const std::vector<size_t> fields = childrenOf(lines, certificate[0]);
    if (fields.size() < 7 || lines[fields[0]].type != "cont [ 0 ]")
        throw std::runtime_error("no v3 tbsCertificate in " + pemFile.string());

    CertificateProfile profile;
    profile.version = lines[childrenOf(lines, fields[0]).at(0)].value;
    const std::string der = openssl({"x509", "-in", pemFile.string(), "-outform", "DER"});
    const Asn1Line& serial = lines[fields[1]];
    profile.serial = der.substr(serial.offset + serial.headerLength, serial.length);
    profile.signatureAlgorithm = lines[childrenOf(lines, fields[2]).at(0)].value;
    profile.outerSignatureAlgorithm = lines[childrenOf(lines, certificate[1]).at(0)].value;
    profile.issuer = nameEntries(lines, fields[3]);
    const std::vector<size_t> validity = childrenOf(lines, fields[4]);
    profile.notBeforeType = lines[validity.at(0)].type;
    profile.notAfterType = lines[validity.at(1)].type;
    profile.notBefore = parseAsn1Time(lines[validity[0]]);
    profile.notAfter = parseAsn1Time(lines[validity[1]]);
    profile.subject = nameEntries(lines, fields[5]);
    profile.subjectSets = childrenOf(lines, fields[5]).size();
    if (fields.size() > 7 && lines[fields[7]].type == "cont [ 3 ]") {
        for (size_t entry : childrenOf(lines, childrenOf(lines, fields[7]).at(0))) {
            const std::vector<size_t> parts = childrenOf(lines, entry);
            Extension extension;
            extension.name = lines[parts.at(0)].value;
            extension.critical = parts.size() == 3 && lines[parts[1]].value == "255";
            extension.valueHex = lines[parts.back()].value;
            profile.extensions.push_back(extension);
        }
    }

    for (const std::string& name : subjectAltNames(readFile(pemFile)))
        profile.subjectAltNames += (profile.subjectAltNames.empty() ? "" : ", ") + name;
    profile.publicKeyPem = openssl({"x509", "-in", pemFile.string(), "-noout", "-pubkey"});
    return profile;
}

std::string publicKeyOfKeyFile(const fs::path& keyFile, const std::string& passPhrase) {
    std::vector<std::string> args = {"pkey", "-in", keyFile.string(), "-pubout"};
    if (!passPhrase.empty()) args.insert(args.end(), {"-passin", "pass:" + passPhrase});
    return openssl(args);
}

}  // namespace kelvo::e2e
