// The real program fed hostile input: broken CA settings, wrong CA keys,
// pass-phrase entries gone wrong, output names it cannot use, and floods of
// hosts and arguments. Every row states the exact end of standard error (or
// success), and every run must also pass the common checks: nothing lost,
// nothing half-written, no temporary file, no secret in any output or file.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cryptoenv/ossl_ptr.h"
#include "tests/hostile/harness.h"

namespace kelvo::hostile {
namespace {

constexpr const char* kCertificate = "out/issued.crt";
constexpr const char* kKey = "out/issued_key.pem";
constexpr const char* kPrompt = "Enter pass phrase:";

struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no settings file at all
    std::vector<std::string> hosts;  // empty: one host name
    std::string certificate = kCertificate;  // relative to the sandbox
    std::string key = kKey;
    std::vector<std::string> extraArgs;  // after -host, -cert and -key
    std::optional<Keyboard> keyboard;
    bool unprivileged = false;
    int code = 0;
    std::vector<std::string> errorTail;    // the last lines of standard error
    std::vector<std::string> passPhrases;  // typed or given; never shown
};

std::string plainSettings() { return settingsText(caMaterial().certificatePem, caMaterial().keyPem); }

std::string unpadded(std::string text) {
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The certificate's subject alternative names as texts (addresses dotted).
std::vector<std::string> altNames(const fs::path& certificateFile) {
    const std::string pem = readFile(certificateFile);
    BioPtr stream(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr certificate(PEM_read_bio_X509(stream.get(), nullptr, nullptr, nullptr));
    std::vector<std::string> names;
    if (!certificate) return names;
    auto* general = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        if (name->type == GEN_DNS) {
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                               static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            OpensslStringPtr hex(OPENSSL_buf2hexstr(ASN1_STRING_get0_data(name->d.iPAddress),
                                                    ASN1_STRING_length(name->d.iPAddress)));
            names.push_back(std::string("IP:") + hex.get());
        }
    }
    GENERAL_NAMES_free(general);
    return names;
}

class Hostile : public ::testing::Test {
protected:
    Hostile() : sandbox_(KELVO_PROGRAM) {
        const fs::path root = sandbox_.root();
        fs::create_directory(root / "adir");
        // Read-only and sticky directories hold earlier files of another
        // owner (root, when the tests run as root and the program as nobody).
        for (const char* directory : {"ro", "sticky"}) {
            fs::create_directory(root / directory);
            writeFile(root / directory / "issued.crt", kEarlierCertificate);
            writeFile(root / directory / "issued_key.pem", kEarlierKey);
        }
        chmod((root / "ro").c_str(), 0555);
        chmod((root / "sticky").c_str(), 01777);
    }

    void check(const Case& row) {
        SCOPED_TRACE(row.name);
        const fs::path root = sandbox_.root();
        if (row.settings) {
            sandbox_.writeSettings(*row.settings);
        } else {
            fs::remove(sandbox_.settingsFile());
        }
        // Only a killed run may leave a temporary file; its row has failed.
        for (const fs::path& leftover : leftoverTemporaries(root / "out")) fs::remove(leftover);
        OutputNames names{root / row.certificate, root / row.key, std::nullopt, std::nullopt, ""};
        // Earlier files go where a file can be; both are planted before either
        // is read back, as both names may lead to one file.
        const auto plantable = [](const std::string& name, const fs::path& path) {
            return !name.empty() && !fs::is_directory(path) && fs::is_directory(path.parent_path());
        };
        if (plantable(row.certificate, names.certificate) && names.certificate.parent_path().filename() == "out")
            writeFile(names.certificate, kEarlierCertificate);
        if (plantable(row.key, names.key) && names.key.parent_path().filename() == "out")
            writeFile(names.key, kEarlierKey);
        if (plantable(row.certificate, names.certificate) && fs::exists(names.certificate))
            names.certificateBefore = readFile(names.certificate);
        if (plantable(row.key, names.key) && fs::exists(names.key)) names.keyBefore = readFile(names.key);
        if (row.unprivileged) sandbox_.shareWithEveryone();

        std::vector<std::string> args;
        // No row depends on discovery: an empty list stands for one host.
        for (const std::string& host : row.hosts.empty() ? std::vector<std::string>{"hostile.example"} : row.hosts)
            args.insert(args.end(), {"-host", host});
        args.insert(args.end(), {"-cert", row.certificate, "-key", row.key});
        args.insert(args.end(), row.extraArgs.begin(), row.extraArgs.end());
        for (size_t i = 0; i + 1 < row.extraArgs.size(); ++i)
            if (row.extraArgs[i] == "-passwd") names.keyPassPhrase = row.extraArgs[i + 1];
        Launch request{sandbox_.program(), args, root, {}, row.keyboard, row.unprivileged};
        request.timeoutSeconds = 120;
        const Outcome run = launch(request);

        EXPECT_EQ(run.exitStatus, statusOf(row.code)) << run.describe();
        EXPECT_EQ(judgeFiles(run, names), "") << run.describe();
        if (!row.errorTail.empty()) {
            std::string tail = lastLines(run.err, row.errorTail.size());
            EXPECT_EQ(tail, joined(row.errorTail)) << run.describe();
        }
        std::vector<std::string> passPhrases = row.passPhrases;
        passPhrases.push_back(kCaPassPhrase);
        EXPECT_EQ(leakedSecrets(run, root, sandbox_.inputs(), passPhrases), std::vector<std::string>{})
            << run.describe();
        lastRun_ = run;
    }

    void checkAll(const std::vector<Case>& rows) {
        for (const Case& row : rows) check(row);
    }

    std::string settingsLine(const std::string& what) const {
        return "error reading CA settings file '" + sandbox_.settingsFile().string() + "': " + what;
    }

    Sandbox sandbox_;
    Outcome lastRun_;
};

TEST_F(Hostile, CaSettingsThatCannotBeUsed) {
    const CaMaterial& ca = caMaterial();
    const std::string certificate = base64(ca.certificatePem);
    const std::string key = base64(ca.keyPem);
    const std::string good = plainSettings();
    std::string wrapped = "ca_certificate = ";
    for (size_t at = 0; at < certificate.size(); at += 76) wrapped += certificate.substr(at, 76) + "\n";
    std::string withNul = "ca_certificate = " + certificate + "\nca_private_key = " + key + "\n";
    withNul[withNul.find("ca_certificate = ") + 17 + 600] = '\0';
    const std::string tooShort = "error load xca  (-66)";
    const std::string keyUnreadable = "error load private key  (-68)";

    checkAll({
        {"no settings file", std::nullopt, {}, kCertificate, kKey, {}, {}, false, -37,
         {settingsLine("No such file or directory"), "error get ca  (-37)"}},
        {"empty file", "", {}, kCertificate, kKey, {}, {}, false, -37,
         {"CA settings file '" + sandbox_.settingsFile().string() + "' has no ca_certificate entry",
          "error get ca  (-37)"}},
        {"binary garbage", std::string("\0\xff\x7fgarbage\x80\n", 12), {}, kCertificate, kKey, {}, {}, false, -37,
         {settingsLine("line 1: expected name = value"), "error get ca  (-37)"}},
        {"file cut after the certificate", good.substr(0, good.find("ca_private_key")), {}, kCertificate, kKey, {},
         {}, false, -39,
         {"CA settings file '" + sandbox_.settingsFile().string() + "' has no ca_private_key entry",
          "error get ca key  (-39)"}},
        {"file cut inside the key", good.substr(0, good.size() - key.size() / 2), {}, kCertificate, kKey, {}, {},
         false, -68, {keyUnreadable}},
        {"certificate value cut in half",
         "ca_certificate = " + certificate.substr(0, certificate.size() / 2) + "\nca_private_key = " + key + "\n", {},
         kCertificate, kKey, {}, {}, false, -66, {tooShort}},
        {"NUL inside the certificate value", withNul, {}, kCertificate, kKey, {}, {}, false, -66, {tooShort}},
        {"certificate wrapped over lines", wrapped + "ca_private_key = " + key + "\n", {}, kCertificate, kKey, {}, {},
         false, -37, {settingsLine("line 2: expected name = value"), "error get ca  (-37)"}},
        {"PEM pasted as it is", "ca_certificate = " + ca.certificatePem + "ca_private_key = " + key + "\n", {},
         kCertificate, kKey, {}, {}, false, -37,
         {settingsLine("line 2: expected name = value"), "error get ca  (-37)"}},
        // The key's text on a line of its own, or under a wrong name, must be
        // reported without being quoted.
        {"key value on a line without a name", "ca_certificate = " + certificate + "\n" + unpadded(key) + "\n", {},
         kCertificate, kKey, {}, {}, false, -37,
         {settingsLine("line 2: expected name = value"), "error get ca  (-37)"}},
        {"key under a misspelt name", "ca_certificate = " + certificate + "\nca_privat_key = " + key + "\n", {},
         kCertificate, kKey, {}, {}, false, -37, {settingsLine("line 2: unknown name"), "error get ca  (-37)"}},
        {"key given twice", good + "ca_private_key = " + key + "\n", {}, kCertificate, kKey, {}, {}, false, -37,
         {settingsLine("line 3: repeated name"), "error get ca  (-37)"}},
        {"a request in place of the certificate", settingsText(ca.requestPem, ca.keyPem), {}, kCertificate, kKey, {},
         {}, false, -66, {tooShort}},
        {"the key in place of the certificate", settingsText(ca.keyPem, ca.keyPem), {}, kCertificate, kKey, {}, {},
         false, -66, {tooShort}},
        {"the certificate in place of the key", settingsText(ca.certificatePem, ca.certificatePem), {}, kCertificate,
         kKey, {}, {}, false, -68, {keyUnreadable}},
        {"8 MB certificate value", "ca_certificate = " + std::string(8 << 20, 'A') + "\nca_private_key = " + key + "\n",
         {}, kCertificate, kKey, {}, {}, false, -66, {tooShort}},
        {"CRLF line ends and blanks around values",
         "# CA\r\n  ca_certificate\t=  " + certificate + " \r\nca_private_key = " + key + "\t\r\n", {}, kCertificate,
         kKey, {}, {}, false, 0, {}},
    });
}

TEST_F(Hostile, CaKeysThatDoNotBelong) {
    const CaMaterial& ca = caMaterial();
    const std::vector<std::string> mismatch = {"CA certificate and CA private key do not match  (-106)",
                                               "certificate generation error  (-69)"};
    checkAll({
        {"RSA key of another pair", settingsText(ca.certificatePem, ca.otherRsaKeyPem), {}, kCertificate, kKey, {},
         {}, false, -69, mismatch},
        {"EC key", settingsText(ca.certificatePem, ca.ecKeyPem), {}, kCertificate, kKey, {}, {}, false, -69, mismatch},
    });
}

TEST_F(Hostile, PassPhraseEntries) {
    const std::string encrypted = settingsText(caMaterial().certificatePem, caMaterial().encryptedKeyPem);
    const std::string right = std::string(kCaPassPhrase) + "\n";
    const std::string wrong = "wrong-phrase-Xv3";
    checkAll({
        {"the right pass phrase", encrypted, {}, kCertificate, kKey, {}, Keyboard{kPrompt, {right}}, false, 0, {}},
        {"a wrong pass phrase", encrypted, {}, kCertificate, kKey, {}, Keyboard{kPrompt, {wrong + "\n"}}, false, -68,
         {"error load private key  (-68)"}, {wrong}},
        {"entry interrupted", encrypted, {}, kCertificate, kKey, {}, Keyboard{kPrompt, {"\x03"}}, false, -68,
         {"aborted!", "error load private key  (-68)"}},
        {"end of input at the prompt", encrypted, {}, kCertificate, kKey, {}, Keyboard{kPrompt, {"\x04"}}, false, -68,
         {"error load private key  (-68)"}},
        {"too short, three times", encrypted, {}, kCertificate, kKey, {},
         Keyboard{kPrompt, {"abc\n", "abc\n", "abc\n", right}}, false, -68, {"error load private key  (-68)"}},
        {"no terminal and no input", encrypted, {}, kCertificate, kKey, {}, std::nullopt, false, -68,
         {"error load private key  (-68)"}},
        {"key file protected with -passwd", plainSettings(), {}, kCertificate, kKey,
         {"-passwd", "key-file-phrase-Lm2"}, {}, false, 0, {}, {"key-file-phrase-Lm2"}},
    });
}

TEST_F(Hostile, OutputNamesThatCannotBeUsed) {
    const std::string settings = plainSettings();
    checkAll({
        {"key in a missing directory", settings, {}, kCertificate, "missing/k.pem", {}, {}, false, -33,
         {"error get out key  (-33)"}},
        {"certificate in a missing directory", settings, {}, "missing/c.crt", kKey, {}, {}, false, -67,
         {"missing/c.crt: No such file or directory", "error to write certificate  (-67)"}},
        {"key names a directory", settings, {}, kCertificate, "adir", {}, {}, false, -33,
         {"error get out key  (-33)"}},
        {"certificate names a directory", settings, {}, "adir", kKey, {}, {}, false, -67,
         {"adir: Is a directory", "error to write certificate  (-67)"}},
        {"both on one file", settings, {}, "out/same.pem", "./out/../out/same.pem", {}, {}, false, -2,
         {"error certificate and key name the same file  (-2)"}},
        {"empty certificate name", settings, {}, "", kKey, {}, {}, false, -70,
         {"No such file or directory", "error to write certificate  (-70)"}},
        // The certificate was already in place when the key's name failed:
        // the earlier certificate must come back.
        {"empty key name", settings, {}, kCertificate, "", {}, {}, false, -34,
         {"No such file or directory", "error save key  (-34)"}},
        {"key in a read-only directory", settings, {}, kCertificate, "ro/issued_key.pem", {}, {}, true, -33,
         {"error get out key  (-33)"}},
        {"certificate in a read-only directory", settings, {}, "ro/issued.crt", kKey, {}, {}, true, -67,
         {"ro/issued.crt: Permission denied", "error to write certificate  (-67)"}},
    });
}

// A sticky directory lets anyone create files but not replace another
// user's: the temporary file is made, and only the final rename fails.
TEST_F(Hostile, EarlierFilesOfAnotherUserInAStickyDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second user: runs as root, the program as nobody";
    const std::string settings = plainSettings();
    checkAll({
        {"certificate over another user's file", settings, {}, "sticky/issued.crt", kKey, {}, {}, true, -70,
         {"sticky/issued.crt: Operation not permitted", "error to write certificate  (-70)"}},
        {"key over another user's file", settings, {}, kCertificate, "sticky/issued_key.pem", {}, {}, true, -34,
         {"sticky/issued_key.pem: Operation not permitted", "error save key  (-34)"}},
    });
}

TEST_F(Hostile, FloodsOfHostsAndArguments) {
    const std::string settings = plainSettings();
    std::vector<std::string> manyHosts, expectedNames;
    for (int i = 0; i < 1000; ++i) {
        manyHosts.push_back("host" + std::to_string(i) + ".example");
        expectedNames.push_back(manyHosts.back());
    }
    std::vector<std::string> expectedAddresses;
    for (int i = 0; i < 1000; ++i) {
        manyHosts.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        char hex[16];
        std::snprintf(hex, sizeof hex, "0A:01:%02X:%02X", i / 256, i % 256);
        expectedAddresses.push_back(std::string("IP:") + hex);
    }
    expectedNames.insert(expectedNames.end(), expectedAddresses.begin(), expectedAddresses.end());
    check({"2,000 hosts", settings, manyHosts, kCertificate, kKey, {}, {}, false, 0, {}});
    EXPECT_EQ(altNames(sandbox_.root() / kCertificate), expectedNames);

    // 5,000 arguments: 2,500 host values, each name twice in other letter
    // case; the first spelling is kept, in order.
    std::vector<std::string> repeated, firstSpellings;
    for (int i = 0; i < 1250; ++i) {
        firstSpellings.push_back("Repeat" + std::to_string(i) + ".Example");
        repeated.push_back(firstSpellings.back());
    }
    for (int i = 0; i < 1250; ++i) repeated.push_back("REPEAT" + std::to_string(i) + ".example");
    repeated.resize(2498);  // with -cert and -key, 5,000 arguments
    check({"5,000 arguments", settings, repeated, kCertificate, kKey, {}, {}, false, 0, {}});
    EXPECT_EQ(altNames(sandbox_.root() / kCertificate), firstSpellings);

    check({"5,000 arguments, the last one rejected", settings, std::vector<std::string>(2497, "h.example"),
           kCertificate, kKey, {"-bogus", "trailing"}, {}, false, -1, {}});
    EXPECT_EQ(lastRun_.out.rfind("Invalid option: \"-bogus\". (check parameter arguments)\n\nUsage:\n", 0), 0u)
        << lastRun_.out;

    const std::string huge(100 * 1024, 'h');
    check({"100 KB host, the only one", settings, {huge}, kCertificate, kKey, {}, {}, false, -25,
           {"error add issuer  (-25)"}});
    check({"100 KB host after a short one", settings, {"short.example", huge}, kCertificate, kKey, {}, {}, false, 0,
           {}});
    EXPECT_EQ(altNames(sandbox_.root() / kCertificate), (std::vector<std::string>{"short.example", huge}));

    const std::string highBytes = "caf\xe9-\x80\xff\xfe.example";
    check({"bytes above 0x7F", settings, {"ascii.example", highBytes}, kCertificate, kKey, {}, {}, false, 0, {}});
    EXPECT_EQ(altNames(sandbox_.root() / kCertificate), (std::vector<std::string>{"ascii.example", highBytes}));
}

// The secret search must find the CA key in every form a careless program
// could show it in, or its clean verdicts above would prove nothing.
TEST(SecretSearch, FindsTheCaKeyInEachOfItsForms) {
    const CaMaterial& ca = caMaterial();
    // Past the public modulus, which the CA certificate shows as well.
    const std::string pemLine = ca.keyPem.substr(ca.keyPem.find('\n', ca.keyPem.size() - 300) + 1, 64);
    const std::string settingsPart = base64(ca.keyPem).substr(1000, 40);
    BioPtr stream(BIO_new_mem_buf(ca.keyPem.data(), static_cast<int>(ca.keyPem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(stream.get(), nullptr, nullptr, nullptr));
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "d", &exponent), 1);
    BignumPtr owned(exponent);
    OpensslStringPtr hex(BN_bn2hex(exponent));
    const std::string hexPart = std::string(hex.get()).substr(100, 40);
    const std::string encryptedPart = pemBody(ca.encryptedKeyPem).substr(300, 40);

    const fs::path empty = fs::temp_directory_path() / "kelvo-secret-search-empty";
    fs::create_directories(empty);
    const struct {
        const char* form;
        std::string text;
        bool secret;
    } rows[] = {
        {"a line of the key's PEM", "x" + pemLine + "y", true},
        {"part of the settings value", settingsPart, true},
        {"the private exponent in hex", hexPart, true},
        {"the encrypted key's PEM", encryptedPart, true},
        {"the pass phrase", std::string("typed ") + kCaPassPhrase, true},
        {"the CA certificate, with the public modulus", ca.certificatePem, false},
        {"the key's PEM labels", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.form);
        Outcome run;
        run.err = row.text;
        EXPECT_EQ(leakedSecrets(run, empty, {}, {kCaPassPhrase}).size(), row.secret ? 1u : 0u);
    }
    fs::remove(empty);
}

}  // namespace
}  // namespace kelvo::hostile
