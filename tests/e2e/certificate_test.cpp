// What a successful run leaves behind, read back with the openssl tool: the
// certificate's profile, the key file, and how both replace older files.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "certificate_profile.h"
#include "tests/support/console_text.h"
#include "test_ca.h"
#include "tests/support/failure_line.h"
#include "workspace.h"

namespace kelvo::e2e {
namespace {

const std::vector<std::string> kHostArgs = {"-host", "srv01",     "-host", "localhost",
                                            "-host", "127.0.0.1", "-host", "127.0.0.2"};

std::string utcDate(std::time_t when) {
    std::tm broken{};
    gmtime_r(&when, &broken);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &broken);
    return text;
}

TEST(IssuedCertificate, CarriesTheCompanyProfile) {
    Workspace workspace;
    ProcessRequest request = workspace.request(kHostArgs);
    request.environment["TZ"] = "UTC";
    const std::time_t started = std::time(nullptr);
    const ProcessResult result = runProcess(request);
    const std::time_t ended = std::time(nullptr);
    ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;

    const CertificateProfile ca = readCertificateProfile(testCa().certificateFile());
    const CertificateProfile issued = readCertificateProfile(workspace.work() / kDefaultCertificateFile);

    EXPECT_EQ(issued.version, "02");
    EXPECT_EQ(issued.subject, (std::vector<NameEntry>{
                                  {"countryName", "BR"},
                                  {"stateOrProvinceName", "SP"},
                                  {"localityName", "Sao Paulo"},
                                  {"organizationName", "KELVO"},
                                  {"organizationalUnitName", "KELVO - Tecnologia"},
                                  {"emailAddress", "certificates@kelvo.example"},
                                  {"commonName", commonNameOf("srv01")},
                              }));
    EXPECT_EQ(issued.subjectSets, 7u) << "each entry is a relative distinguished name of its own";
    EXPECT_EQ(issued.issuer, ca.subject);

    // A positive 64-bit value with its top bit set: a zero byte, then 8 bytes.
    ASSERT_EQ(issued.serial.size(), 9u);
    EXPECT_EQ(static_cast<unsigned char>(issued.serial[0]), 0x00);
    EXPECT_GE(static_cast<unsigned char>(issued.serial[1]), 0x80);

    EXPECT_EQ(issued.signatureAlgorithm, "sha256WithRSAEncryption");
    EXPECT_EQ(issued.outerSignatureAlgorithm, "sha256WithRSAEncryption");

    EXPECT_EQ(issued.notBeforeType, "UTCTIME");
    EXPECT_GE(issued.notBefore, started - 1);
    EXPECT_LE(issued.notBefore, ended + 1);
    // Past 2049 a time must be a GeneralizedTime (RFC 5280, 4.1.2.5).
    EXPECT_EQ(issued.notAfterType, "GENERALIZEDTIME");
    EXPECT_EQ(utcDate(issued.notAfter), "2100-08-29");
    EXPECT_LE(std::abs((issued.notAfter - issued.notBefore) % 86400), 2)
        << "expires at the time of day of issue";

    const Extension* caKeyIdentifier = ca.extension("X509v3 Subject Key Identifier");
    ASSERT_NE(caKeyIdentifier, nullptr);
    ASSERT_EQ(caKeyIdentifier->valueHex.substr(0, 4), "0414");
    std::vector<std::string> names;
    for (const Extension& extension : issued.extensions) {
        names.push_back(extension.name);
        EXPECT_FALSE(extension.critical) << extension.name;
    }
    ASSERT_EQ(names, (std::vector<std::string>{"X509v3 Authority Key Identifier", "X509v3 Basic Constraints",
                                               "X509v3 Key Usage", "X509v3 Subject Alternative Name"}));
    // keyIdentifier [0] with the CA's subject key identifier, nothing else.
    EXPECT_EQ(issued.extensions[0].valueHex, "30168014" + caKeyIdentifier->valueHex.substr(4));
    EXPECT_EQ(issued.extensions[1].valueHex, "3000") << "CA:FALSE";
    // digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment.
    EXPECT_EQ(issued.extensions[2].valueHex, "030204F0");
    EXPECT_EQ(issued.subjectAltNames, "DNS:srv01, DNS:localhost, IP Address:127.0.0.1, IP Address:127.0.0.2");

    EXPECT_EQ(issued.publicKeyPem, publicKeyOfKeyFile(workspace.work() / kDefaultKeyFile));
}

struct KeyFileCase {
    std::string passPhrase;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The key is the traditional RSA form, owner-only, DES-EDE3-CBC protected
// exactly when a pass phrase is given; the certificate holds its public key.
TEST(OutputFiles, KeyFileMatchesTheCertificateAndItsProtection) {
    std::vector<std::string> serials;
    for (const std::string passPhrase : {"", "correct horse"}) {
        SCOPED_TRACE("-passwd \"" + passPhrase + "\"");
        Workspace workspace;
        const ProcessResult result = workspace.run({"-passwd", passPhrase, "-host", "srv01"});
        ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
        const fs::path keyFile = workspace.work() / kDefaultKeyFile;
        const fs::path certificateFile = workspace.work() / kDefaultCertificateFile;

        const std::string key = readFile(keyFile);
        const std::vector<std::string> lines = linesOf(key);
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.front(), "-----BEGIN RSA PRIVATE KEY-----");
        EXPECT_EQ(lines.back(), "-----END RSA PRIVATE KEY-----");
        if (passPhrase.empty()) {
            EXPECT_EQ(key.find("Proc-Type"), std::string::npos);
            EXPECT_EQ(key.find("DEK-Info"), std::string::npos);
        } else {
            EXPECT_EQ(lines[1], "Proc-Type: 4,ENCRYPTED");
            EXPECT_TRUE(lines[2].rfind("DEK-Info: DES-EDE3-CBC,", 0) == 0 &&
                        lines[2].size() == std::string("DEK-Info: DES-EDE3-CBC,").size() + 16)
                << lines[2];
            EXPECT_NE(runOpenssl({"pkey", "-in", keyFile.string(), "-passin", "pass:wrong horse", "-noout"})
                          .exitStatus,
                      0)
                << "the key must not open with another pass phrase";
            EXPECT_EQ(key.find(passPhrase), std::string::npos);
        }
        EXPECT_EQ(key.find('\r'), std::string::npos);
        std::vector<std::string> args = {"rsa", "-in", keyFile.string(), "-noout", "-text", "-check"};
        if (!passPhrase.empty()) args.insert(args.end(), {"-passin", "pass:" + passPhrase});
        const std::string details = openssl(args);
        EXPECT_NE(details.find("Private-Key: (2048 bit, 2 primes)"), std::string::npos) << details;
        EXPECT_NE(details.find("publicExponent: 65537 (0x10001)"), std::string::npos);
        EXPECT_NE(details.find("RSA key ok"), std::string::npos);

        const CertificateProfile profile = readCertificateProfile(certificateFile);
        EXPECT_EQ(profile.publicKeyPem, publicKeyOfKeyFile(keyFile, passPhrase));
        serials.push_back(profile.serial);

        const std::string certificate = readFile(certificateFile);
        EXPECT_EQ(certificate.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
        EXPECT_EQ(certificate.find("-----BEGIN", 1), std::string::npos) << "only the issued certificate";
        EXPECT_EQ(certificate.find('\r'), std::string::npos);
        // Wine turns the key file's access list into mode bits its own way;
        // tests/windows/windows_files_test.cpp checks that list.
        if (!kWindowsProgram) {
            EXPECT_EQ(filePermissions(keyFile), 0600u);
            EXPECT_EQ(filePermissions(certificateFile), 0644u) << "run under umask 022";
        }
    }
    ASSERT_EQ(serials.size(), 2u);
    EXPECT_NE(serials[0], serials[1]);
}

// Older files at both names are replaced whole, by new files: the key keeps
// no more of the permissions of the file it replaces than its group's read
// access (a service may read its key through its group), never others'.
TEST(OutputFiles, ReplaceOlderFilesWhole) {
    Workspace workspace;
    const fs::path keyFile = workspace.work() / "k.pem";
    const fs::path certificateFile = workspace.work() / "c.crt";
    writeFile(keyFile, std::string(5000, 'k'));
    writeFile(certificateFile, std::string(5000, 'c'));
    fs::permissions(keyFile, fs::perms(0644));

    const ProcessResult result = workspace.run({"-cert", "c.crt", "-key", "k.pem", "-host", "a"});
    ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
    if (!kWindowsProgram) {  // on Windows an access list: tests/windows/windows_files_test.cpp
        EXPECT_EQ(filePermissions(keyFile), 0640u);
    }
    EXPECT_EQ(readCertificateProfile(certificateFile).publicKeyPem, publicKeyOfKeyFile(keyFile));
    const TreeSnapshot files = snapshotTree(workspace.work());
    EXPECT_EQ(files.size(), 2u) << "no temporary file is left";
}

std::string withoutPadding(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

struct CaFormCase {
    const char* name;
    std::string settings;
    std::string input;       // what the user types at the pass-phrase prompt
    std::string promptText;  // on standard error when the key is encrypted
    std::string caPem = {};  // the CA certificate to verify with; default: the test CA's
    std::string warning = {};  // on standard error before any prompt
    std::time_t verifyAt = 0;  // the time the chain is verified at; 0: now
};

// Every form the CA settings may take in the field: comments, CRLF line
// ends, base64 without padding, each PEM private-key form, the trusted
// certificate form, and encrypted keys whose pass phrase comes from
// redirected input. Each run issues a certificate that the CA verifies.
TEST(CaSettings, AcceptedFormsIssueAVerifiableCertificate) {
    const TestCaFiles& ca = testCa();
    const std::string trustedCertificate =
        openssl({"x509", "-in", ca.certificateFile().string(), "-trustout", "-addtrust", "serverAuth"});
    ASSERT_EQ(trustedCertificate.rfind("-----BEGIN TRUSTED CERTIFICATE-----", 0), 0u);
    const std::string pass = std::string(kCaPassPhrase) + "\n";
    const std::string prompt = promptLine();
    const std::string versionThreeKeyCertSignCa =
        makeCaCertificatePem({2, -1, 3650, {{NID_key_usage, "critical,keyCertSign,cRLSign"}}});
    const std::string versionOneCa = makeCaCertificatePem({0, -1, 3650, {}});
    // Made on a machine whose clock runs a day ahead of this one.
    const std::string notYetValidCa = makeCaCertificatePem(
        {2, 1, 3650, {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}}});
    const std::string notYetValidStart =
        openssl({"x509", "-noout", "-startdate"}, notYetValidCa).substr(std::string("notBefore=").size());

    const CaFormCase cases[] = {
        {"comments, blank lines, CRLF, no padding",
         "# company CA\r\n\r\n  ca_private_key = " + withoutPadding(base64(ca.keyPem)) +
             "\r\n# certificate follows\r\nca_certificate=" + withoutPadding(base64(ca.certificatePem)) +
             "\r\n",
         "", ""},
        {"traditional RSA key", settingsText(ca.certificatePem, ca.traditionalKeyPem), "", ""},
        {"trusted certificate form", settingsText(trustedCertificate, ca.keyPem), "", ""},
        {"encrypted PKCS #8 key", settingsText(ca.certificatePem, ca.encryptedKeyPem), pass, prompt},
        {"encrypted traditional key", settingsText(ca.certificatePem, ca.encryptedTraditionalKeyPem), pass,
         prompt},
        // As Notepad saves a UTF-8 file.
        {"byte order mark", "\xEF\xBB\xBF" + settingsText(ca.certificatePem, ca.keyPem), "", ""},
        {"byte order mark and CRLF",
         "\xEF\xBB\xBF# company CA\r\nca_certificate = " + base64(ca.certificatePem) +
             "\r\nca_private_key = " + base64(ca.keyPem) + "\r\n",
         "", ""},
        // CAs that the library accepts although they lack basicConstraints.
        {"no basicConstraints, keyUsage keyCertSign",
         settingsText(versionThreeKeyCertSignCa, ca.keyPem), "", "", versionThreeKeyCertSignCa},
        {"version 1 self-signed root", settingsText(versionOneCa, ca.keyPem), "", "", versionOneCa},
        // Signs, with a warning: clients accept the certificate once the CA
        // is valid.
        {"CA not yet valid", settingsText(notYetValidCa, ca.encryptedKeyPem), pass, prompt, notYetValidCa,
         "warning: CA certificate is not valid before " + notYetValidStart.substr(0, notYetValidStart.size() - 1) +
             "; clients accept the certificate from then on\n",
         std::time(nullptr) + 2 * 86400},
    };
    for (const CaFormCase& row : cases) {
        SCOPED_TRACE(row.name);
        Workspace workspace;
        workspace.writeSettings(row.settings);
        const ProcessResult result = workspace.run({"-host", "a"}, row.input);
        ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
        EXPECT_EQ(result.out, successText(commonNameOf("a")));
        EXPECT_EQ(result.err, hostsText({"a"}) + row.warning + row.promptText);
        fs::path caFile = ca.certificateFile();
        if (!row.caPem.empty()) {
            caFile = workspace.root() / "row-ca.crt";
            writeFile(caFile, row.caPem);
        }
        std::vector<std::string> verify = {"verify", "-CAfile", caFile.string()};
        if (row.verifyAt != 0) verify.insert(verify.end(), {"-attime", std::to_string(row.verifyAt)});
        verify.push_back((workspace.work() / kDefaultCertificateFile).string());
        const std::string verified = openssl(verify);
        EXPECT_NE(verified.find(": OK"), std::string::npos) << verified;
    }
}

// A host name of the given length, in labels as real names have them.
std::string hostOfLength(size_t length) {
    std::string name;
    while (name.size() < length) name += "build-agent-0042.";
    name.resize(length);
    if (name.back() == '.' || name.back() == '-') name.back() = 'x';
    return name;
}

// The common name may hold 64 characters: one formed from a host is cut to
// fit while the host stays whole in subjectAltName; an -issuer name that
// does not fit is refused, with the reason.
TEST(CommonName, FitsInSixtyFourCharacters) {
    const struct {
        const char* option;
        size_t length;
        int code;
    } cases[] = {
        {"-host", 41, 0},     {"-host", 42, 0},     {"-host", 63, 0},     {"-host", 64, 0},
        {"-host", 65, 0},     {"-host", 253, 0},    {"-issuer", 41, 0},   {"-issuer", 42, -25},
        {"-issuer", 63, -25}, {"-issuer", 64, -25}, {"-issuer", 65, -25}, {"-issuer", 253, -25},
    };
    for (const auto& row : cases) {
        const std::string name = hostOfLength(row.length);
        SCOPED_TRACE(std::string(row.option) + " of " + std::to_string(row.length));
        Workspace workspace;
        std::vector<std::string> args = {row.option, name};
        if (std::string(row.option) == "-issuer") args.insert(args.end(), {"-host", "srv01"});
        const ProcessResult result = workspace.run(args);
        const std::string wholeName = kCommonNamePrefix + name;
        ASSERT_EQ(result.exitStatus, exitStatusOf(row.code)) << result.describe() << "\n" << result.err;
        if (row.code != 0) {
            EXPECT_EQ(result.out, issuingText(wholeName));
            EXPECT_EQ(result.err, "the common name is limited to 64 characters; this one has " +
                                      std::to_string(wholeName.size()) + "\n" + failureLine(failure::kAddCommonName) + "\n");
            EXPECT_TRUE(snapshotTree(workspace.work()).empty());
            continue;
        }
        const std::string issuedName = wholeName.substr(0, 64);
        EXPECT_EQ(result.out, successText(issuedName));
        const CertificateProfile issued = readCertificateProfile(workspace.work() / kDefaultCertificateFile);
        ASSERT_FALSE(issued.subject.empty());
        EXPECT_EQ(issued.subject.back(), (NameEntry{"commonName", issuedName}));
        const std::string firstHost = std::string(row.option) == "-host" ? name : "srv01";
        EXPECT_EQ(issued.subjectAltNames, "DNS:" + firstHost);
    }
}

// The key opens with exactly the pass phrase given, up to the longest a key
// reader takes, and not with that pass phrase cut short.
TEST(OutputFiles, KeyOpensWithTheWholePassPhrase) {
    for (const size_t length : {1, 4, 1023, 1024}) {
        SCOPED_TRACE("-passwd of " + std::to_string(length) + " bytes");
        std::string passPhrase;
        for (size_t i = 0; i < length; ++i) passPhrase += static_cast<char>('a' + i % 26);
        Workspace workspace;
        const ProcessResult result = workspace.run({"-host", "srv01", "-passwd", passPhrase});
        ASSERT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
        const std::string keyFile = (workspace.work() / kDefaultKeyFile).string();
        EXPECT_EQ(runOpenssl({"pkey", "-in", keyFile, "-passin", "pass:" + passPhrase, "-noout"}).exitStatus, 0);
        EXPECT_NE(runOpenssl({"pkey", "-in", keyFile, "-passin", "pass:" + passPhrase.substr(0, length - 1) + "#",
                              "-noout"})
                      .exitStatus,
                  0);
        if (length > 1) {
            EXPECT_NE(runOpenssl({"pkey", "-in", keyFile, "-passin", "pass:" + passPhrase.substr(0, length - 1),
                                  "-noout"})
                          .exitStatus,
                      0)
                << "opens with the pass phrase cut short";
        }
    }
}

// Every certificate expires on 2100-08-29: a run on the day before issues
// one that is valid for one day, a run on that day or after issues none.
TEST(ExpiryDay, RunsOnOrAfterItFailBeforeAnyFileIsTouched) {
    if (std::string(kSeamsProgram).empty()) GTEST_SKIP() << "no test build of this program";
    constexpr long long kDay = 86400;
    constexpr long long kAug29th2100 = 47722;  // days since 1970-01-01
    const struct {
        const char* date;
        long long day;
        int code;
    } cases[] = {
        {"2100-08-28", kAug29th2100 - 1, 0},
        {"2100-08-29", kAug29th2100, -75},
        {"2100-08-30", kAug29th2100 + 1, -75},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.date);
        Workspace workspace(kSeamsProgram);
        writeFile(workspace.work() / kDefaultCertificateFile, "certificate of an earlier run\n");
        const TreeSnapshot before = snapshotTree(workspace.work());
        ProcessRequest request = workspace.request({"-host", "srv01"});
        request.environment["TZ"] = "UTC";
        request.environment["KELVO_TEST_NOW"] = std::to_string(row.day * kDay + kDay / 2);
        const ProcessResult result = runProcess(request);
        ASSERT_EQ(result.exitStatus, exitStatusOf(row.code)) << result.describe() << "\n" << result.err;
        if (row.code != 0) {
            EXPECT_EQ(result.out, issuingText(commonNameOf("srv01")));
            EXPECT_EQ(result.err,
                      "certificates expire on 2100-08-29; the local date is that day or later\n" +
                          failureLine(failure::kExpiryDayReached) + "\n");
            EXPECT_EQ(describeChanges(before, snapshotTree(workspace.work())), "");
            continue;
        }
        // Signing reads the real clock; the seam moves only the day count.
        const CertificateProfile issued = readCertificateProfile(workspace.work() / kDefaultCertificateFile);
        EXPECT_LE(std::abs(issued.notAfter - issued.notBefore - kDay), 2);
    }
}

}  // namespace
}  // namespace kelvo::e2e
