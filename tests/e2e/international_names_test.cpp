// Names outside ASCII, end to end: host names reach subjectAltName as their
// A-labels (or are refused before any file is touched), the common name is
// the UTF-8 text given, and file and folder names in any script work as
// ASCII ones do. The Windows program runs these under Wine with the same
// expectations.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "certificate_profile.h"
#include "test_ca.h"
#include "tests/support/console_text.h"
#include "tests/support/failure_line.h"
#include "tests/support/files.h"
#include "workspace.h"

namespace kelvo::e2e {
namespace {

// What GnuTLS makes of a certificate: its own parser, stricter than the
// library's about the types inside a name.
ProcessResult runCerttool(const fs::path& certificate) {
    ProcessRequest request;
    request.program = KELVO_CERTTOOL;
    request.args = {"-i", "--infile", certificate.string()};
    return runProcess(request);
}

// The value of the subject's common name with its ASN.1 string type, from
// the DER listing: "UTF8STRING:text".
std::string commonNameAsEncoded(const fs::path& certificate) {
    const std::string listing = openssl({"asn1parse", "-in", certificate.string()});
    static const std::regex commonName(R"(:commonName\n[^\n]*prim: ([A-Z0-9]+)\s*:([^\n]*)\n)");
    std::string found;
    for (std::sregex_iterator match(listing.begin(), listing.end(), commonName), end; match != end; ++match)
        found = (*match)[1].str() + ":" + (*match)[2].str();  // the last one: the subject follows the issuer
    return found;
}

struct HostNameCase {
    const char* what;
    std::string host;
    std::string dnsName;  // empty: refused
    std::string problem = {};
    std::string commonName = {};  // empty: the prefix and the whole host
    std::vector<std::string> repeats = {};  // more -host values after host, each the same host
};

// The same table runs against the Linux program and the Windows program:
// both convert through the same libidn2 version, so each row has one answer.
TEST(InternationalHostNames, GoIntoSubjectAltNameAsALabelsOrAreRefusedBeforeAnyFile) {
    const HostNameCase cases[] = {
        {"ASCII, byte for byte", "Srv-01.Example", "Srv-01.Example"},
        {"ASCII that is no host name at all stays as given", "under_score.example", "under_score.example"},
        {"Latin with umlaut", "bücher.example", "xn--bcher-kva.example"},
        {"capital letters map to lower case", "Bücher.example", "xn--bcher-kva.example"},
        {"Cyrillic, every label", "пример.испытание", "xn--e1afmkfd.xn--80akhbyknj4f"},
        {"sharp s stays a letter (non-transitional)", "faß.example", "xn--fa-hia.example"},
        {"wildcard label kept", "*.bücher.example", "*.xn--bcher-kva.example"},
        {"mixed Latin and Cyrillic letters is a valid A-label", "p\xD0\xB0ypal.example", "xn--pypal-4ve.example"},
        // One entry, the first as given, in the progress line and the common name too.
        {"one host in any letter case and as its A-label", "B\xC3\xBC" "cher.example", "xn--bcher-kva.example", "", "",
         {"b\xC3\x9C" "CHER.example", "xn--BCHER-kva.example", "b\xC3\xBC" "cher.EXAMPLE"}},
        {"a symbol IDNA 2008 disallows", "a\xE2\x98\x83.example", "", "string contains a disallowed character"},
        {"Hebrew inside a Latin label breaks the bidi rule", "a\xD7\x90.example", "",
         "string has forbidden bi-directional properties"},
        // The common name keeps the first 64 characters.
        {"label longer than 63 octets once encoded", test::repeated("\xC3\xBC", 60) + ".example", "",
         "punycode encoded data will be too large", kCommonNamePrefix + test::repeated("\xC3\xBC", 41)},
    };
    for (const HostNameCase& row : cases) {
        SCOPED_TRACE(row.what);
        Workspace workspace;
        std::vector<std::string> args = {"-host", row.host};
        for (const std::string& repeat : row.repeats) args.insert(args.end(), {"-host", repeat});
        args.insert(args.end(), {"-host", "10.0.0.1"});
        const ProcessResult result = workspace.run(args);
        const std::string commonName = row.commonName.empty() ? kCommonNamePrefix + row.host : row.commonName;
        EXPECT_EQ(result.out, row.dnsName.empty() ? issuingText(commonName)
                                                   : successText(commonName));
        if (row.dnsName.empty()) {
            EXPECT_EQ(result.exitStatus, exitStatusOf(failure::kHostNameWithoutALabel.code)) << result.describe();
            EXPECT_EQ(result.err, "host name '" + row.host + "' has no A-label form: " + row.problem + "\n" +
                                      test::failureLine(failure::kHostNameWithoutALabel) + "\n");
            EXPECT_TRUE(snapshotTree(workspace.work()).empty()) << "no file, not even a temporary one";
            continue;
        }
        ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
        // The progress line shows the name as given.
        EXPECT_EQ(result.err, hostsText({row.host, "10.0.0.1"}));

        const fs::path certificate = workspace.work() / kDefaultCertificateFile;
        const CertificateProfile issued = readCertificateProfile(certificate);
        EXPECT_EQ(issued.subjectAltNames, "DNS:" + row.dnsName + ", IP Address:10.0.0.1");
        ASSERT_FALSE(issued.subject.empty());
        EXPECT_EQ(issued.subject.back(), (NameEntry{"commonName", commonName}));
        EXPECT_EQ(commonNameAsEncoded(certificate), "UTF8STRING:" + commonName);

        const std::string text = openssl({"x509", "-in", certificate.string(), "-noout", "-text"});
        EXPECT_NE(text.find("DNS:" + row.dnsName), std::string::npos) << text;
        if (std::string(KELVO_CERTTOOL).empty()) continue;
        const ProcessResult gnutls = runCerttool(certificate);
        EXPECT_EQ(gnutls.exitStatus, 0) << gnutls.err;
        EXPECT_NE(gnutls.out.find("DNSname: " + row.dnsName), std::string::npos) << gnutls.out;
    }
}

// An -issuer name in any script is the common name's UTF-8 text, counted in
// characters against the limit of 64.
TEST(InternationalHostNames, IssuerNameIsTheUtf8CommonName) {
    std::string cyrillic41;
    for (int i = 0; i < 41; ++i) cyrillic41 += "\xD0\xB4";  // 23 + 41 = 64 characters, 105 bytes
    const struct {
        const char* what;
        std::string issuer;
        int code;
    } cases[] = {
        {"CJK", "\xE8\xAF\x81\xE4\xB9\xA6", 0},
        {"64 characters in 105 bytes", cyrillic41, 0},
        {"65 characters", cyrillic41 + "\xD0\xB4", failure::kAddCommonName.code},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        Workspace workspace;
        const ProcessResult result = workspace.run({"-issuer", row.issuer, "-host", "srv01"});
        ASSERT_EQ(result.exitStatus, exitStatusOf(row.code)) << result.describe() << "\n" << result.err;
        if (row.code != 0) {
            EXPECT_EQ(result.err, "the common name is limited to 64 characters; this one has 65\n" +
                                      test::failureLine(row.code) + "\n");
            continue;
        }
        EXPECT_EQ(commonNameAsEncoded(workspace.work() / kDefaultCertificateFile),
                  std::string("UTF8STRING:") + kCommonNamePrefix + row.issuer);
    }
}

// File names in Cyrillic, CJK and outside the Basic Multilingual Plane are
// created under those names and printed as given, on the console and in
// redirected output alike.
TEST(UnicodeFileNames, CertificateAndKeyNamesInAnyScriptWorkAsAsciiOnes) {
    const struct {
        const char* what;
        std::string certificate;
        std::string key;
    } cases[] = {
        {"ASCII", "c.crt", "k.pem"},
        {"Cyrillic", "\xD1\x81\xD0\xB5\xD1\x80\xD1\x82\xD0\xB8\xD1\x84\xD0\xB8\xD0\xBA\xD0\xB0\xD1\x82.crt",
         "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.pem"},
        {"CJK", "\xE8\xAF\x81\xE4\xB9\xA6.crt", "\xE5\xAF\x86\xE9\x92\xA5.pem"},
        {"emoji outside the BMP", "\xF0\x9F\x94\x90.crt", "\xF0\x9F\x94\x91.pem"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        Workspace workspace;
        const ProcessResult result =
            workspace.run({"-host", "web01", "-cert", row.certificate, "-key", row.key, "-passwd", "secret"});
        ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
        EXPECT_EQ(result.out, successText(commonNameOf("web01"), row.certificate, row.key));
        const TreeSnapshot files = snapshotTree(workspace.work());
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files.count(row.certificate), 1u);
        EXPECT_EQ(files.count(row.key), 1u);
        EXPECT_EQ(readCertificateProfile(workspace.work() / row.certificate).publicKeyPem,
                  publicKeyOfKeyFile(workspace.work() / row.key, "secret"));
    }
}

// The program reads its settings from its own folder, whatever that
// folder's name: here one outside every legacy Windows code page.
TEST(UnicodeFileNames, ProgramInstalledInAFolderOfAnyScriptFindsItsSettings) {
    Workspace workspace;
    const fs::path folder =
        workspace.root() / "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB3\xD1\x80\xD0\xB0\xD0\xBC\xD0\xBC\xD1\x8B "
                           "\xE7\xA8\x8B\xE5\xBA\x8F \xF0\x9F\x94\x90";
    fs::create_directory(folder);
    const fs::path program = folder / workspace.program().filename();
    fs::copy_file(workspace.program(), program);
    fs::copy_file(workspace.settingsFile(), folder / workspace.settingsFile().filename());
    fs::remove(workspace.settingsFile());

    ProcessRequest request = workspace.request({"-host", "web01"});
    request.program = program.string();
    const ProcessResult result = runProcess(request);
    ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
    EXPECT_EQ(result.out, successText(commonNameOf("web01")));

    // Without the file, the line names that folder as the system spells it.
    fs::remove(folder / workspace.settingsFile().filename());
    const ProcessResult missing = runProcess(request);
    EXPECT_EQ(missing.exitStatus, exitStatusOf(failure::kGetCaCertificate.code));
    EXPECT_NE(missing.err.find("error reading CA settings file '" +
                               workspace.shownPath(folder / workspace.settingsFile().filename()) +
                               "': No such file or directory\n"),
              std::string::npos)
        << missing.err;
}

}  // namespace
}  // namespace kelvo::e2e
