// The real program fed hostile input: broken CA settings, wrong CA keys,
// pass-phrase entries gone wrong, output names it cannot use, and floods of
// hosts and arguments. Every row states the exact end of standard error (or
// success), and every run must also pass the common checks: nothing lost,
// nothing half-written, no temporary file, no secret in any output or file.
#include <csignal>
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
    std::vector<std::string> hosts;       // empty: one host name
    std::string certificate = kCertificate;  // relative to the sandbox
    std::string key = kKey;
    std::vector<std::string> extraArgs;  // after -host, -cert and -key
    std::optional<Keyboard> keyboard;
    bool unprivileged = false;
    int code = 0;
    int signal = 0;                        // the signal the run ends by
    std::vector<std::string> errorTail;    // the last lines of standard error
    std::vector<std::string> passPhrases;  // typed or given; never shown

    // Adjusted copies, so that a row reads as what sets it apart.
    Case writing(std::string certificateName, std::string keyName) const {
        Case row = *this;
        row.certificate = std::move(certificateName);
        row.key = std::move(keyName);
        return row;
    }
    Case naming(std::vector<std::string> hostValues) const {
        Case row = *this;
        row.hosts = std::move(hostValues);
        return row;
    }
    Case adding(std::vector<std::string> args) const {
        Case row = *this;
        row.extraArgs = std::move(args);
        return row;
    }
    Case typing(std::vector<std::string> entries) const {
        Case row = *this;
        row.keyboard = Keyboard{kPrompt, std::move(entries)};
        return row;
    }
    Case asNobody() const {
        Case row = *this;
        row.unprivileged = true;
        return row;
    }
    Case fails(int failureCode, std::vector<std::string> tail) const {
        Case row = *this;
        row.code = failureCode;
        row.errorTail = std::move(tail);
        return row;
    }
    Case interrupted(int signalNumber) const {
        Case row = *this;
        row.signal = signalNumber;
        return row;
    }
    Case hiding(std::string passPhrase) const {
        Case row = *this;
        row.passPhrases.push_back(std::move(passPhrase));
        return row;
    }
};

// A run under the given settings file text that is expected to succeed
// until told otherwise.
Case fed(std::string name, std::optional<std::string> settings) {
    Case row;
    row.name = std::move(name);
    row.settings = std::move(settings);
    return row;
}

// The failure lines the rows end with, spelled out.
std::string failureLine(int code) {
    switch (code) {
        case -2: return "error certificate and key name the same file  (-2)";
        case -25: return "error add issuer  (-25)";
        case -33: return "error get out key  (-33)";
        case -34: return "error save key  (-34)";
        case -37: return "error get ca  (-37)";
        case -39: return "error get ca key  (-39)";
        case -66: return "error load xca  (-66)";
        case -67: return "error to write certificate  (-67)";
        case -68: return "error load private key  (-68)";
        case -69: return "certificate generation error  (-69)";
        case -70: return "error to write certificate  (-70)";
        default: return "no line spelled out for " + std::to_string(code);
    }
}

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

// The certificate's subject alternative names: DNS names as they are,
// addresses as "IP:" and their bytes in hex.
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
        SCOPED_TRACE(row.name + " (-cert '" + row.certificate + "' -key '" + row.key + "')");
        const fs::path root = sandbox_.root();
        if (row.settings) {
            sandbox_.writeSettings(*row.settings);
        } else {
            fs::remove(sandbox_.settingsFile());
        }
        // Only a killed run may leave a temporary file; its row has failed.
        for (const fs::path& leftover : leftoverTemporaries(root / "out")) fs::remove(leftover);
        OutputNames names{root / row.certificate, root / row.key, std::nullopt, std::nullopt, "", row.signal};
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
        if (row.unprivileged) {
            sandbox_.shareWithEveryone();
            // Earlier files the other user may write, so that only the row's
            // own name can stand in its way.
            for (const fs::path& planted : {names.certificate, names.key})
                if (planted.parent_path().filename() == "out" && fs::is_regular_file(planted))
                    fs::permissions(planted, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                 fs::perms::group_write | fs::perms::others_read |
                                                 fs::perms::others_write);
        }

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

        if (row.signal == 0) EXPECT_EQ(run.exitStatus, statusOf(row.code)) << run.describe();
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
    const std::string keyLine = "ca_private_key = " + key + "\n";
    std::string wrapped = "ca_certificate = ";
    for (size_t at = 0; at < certificate.size(); at += 76) wrapped += certificate.substr(at, 76) + "\n";
    std::string withNul = good;
    withNul[std::string("ca_certificate = ").size() + 600] = '\0';
    const std::string settingsFile = sandbox_.settingsFile().string();
    const std::vector<std::string> noCertificate = {failureLine(-66)};
    const std::vector<std::string> noKey = {failureLine(-68)};

    checkAll({
        fed("no settings file", std::nullopt)
            .fails(-37, {settingsLine("No such file or directory"), failureLine(-37)}),
        fed("empty file", "")
            .fails(-37, {"CA settings file '" + settingsFile + "' has no ca_certificate entry", failureLine(-37)}),
        fed("binary garbage", std::string("\0\xff\x7fgarbage\x80\n", 12))
            .fails(-37, {settingsLine("line 1: expected name = value"), failureLine(-37)}),
        fed("file cut after the certificate", good.substr(0, good.find("ca_private_key")))
            .fails(-39, {"CA settings file '" + settingsFile + "' has no ca_private_key entry", failureLine(-39)}),
        fed("file cut inside the key", good.substr(0, good.size() - key.size() / 2)).fails(-68, noKey),
        fed("certificate value cut in half",
            "ca_certificate = " + certificate.substr(0, certificate.size() / 2) + "\n" + keyLine)
            .fails(-66, noCertificate),
        fed("NUL inside the certificate value", withNul).fails(-66, noCertificate),
        fed("certificate wrapped over lines", wrapped + keyLine)
            .fails(-37, {settingsLine("line 2: expected name = value"), failureLine(-37)}),
        fed("PEM pasted as it is", "ca_certificate = " + ca.certificatePem + keyLine)
            .fails(-37, {settingsLine("line 2: expected name = value"), failureLine(-37)}),
        // The key's text on a line of its own, or under a wrong name, must be
        // reported without being quoted.
        fed("key value on a line without a name", "ca_certificate = " + certificate + "\n" + unpadded(key) + "\n")
            .fails(-37, {settingsLine("line 2: expected name = value"), failureLine(-37)}),
        fed("key under a misspelt name", "ca_certificate = " + certificate + "\nca_privat_key = " + key + "\n")
            .fails(-37, {settingsLine("line 2: unknown name"), failureLine(-37)}),
        fed("key given twice", good + keyLine).fails(-37, {settingsLine("line 3: repeated name"), failureLine(-37)}),
        fed("a request in place of the certificate", settingsText(ca.requestPem, ca.keyPem)).fails(-66, noCertificate),
        fed("the key in place of the certificate", settingsText(ca.keyPem, ca.keyPem)).fails(-66, noCertificate),
        fed("the certificate in place of the key", settingsText(ca.certificatePem, ca.certificatePem))
            .fails(-68, noKey),
        // More than any settings file holds is not read at all.
        fed("8 MB certificate value", "ca_certificate = " + std::string(8 << 20, 'A') + "\n" + keyLine)
            .fails(-37, {settingsLine("larger than 1 MiB"), failureLine(-37)}),
        fed("CRLF line ends and blanks around values",
            "# CA\r\n  ca_certificate\t=  " + certificate + " \r\nca_private_key = " + key + "\t\r\n"),
    });
}

TEST_F(Hostile, CaKeysThatDoNotBelong) {
    const CaMaterial& ca = caMaterial();
    const std::vector<std::string> mismatch = {"CA certificate and CA private key do not match  (-106)", failureLine(-69)};
    checkAll({
        fed("RSA key of another pair", settingsText(ca.certificatePem, ca.otherRsaKeyPem)).fails(-69, mismatch),
        fed("EC key", settingsText(ca.certificatePem, ca.ecKeyPem)).fails(-69, mismatch),
    });
}

TEST_F(Hostile, PassPhraseEntries) {
    const std::string encrypted = settingsText(caMaterial().certificatePem, caMaterial().encryptedKeyPem);
    const std::string right = std::string(kCaPassPhrase) + "\n";
    const std::string wrong = "wrong-phrase-Xv3";
    const std::string keyFilePhrase = "key-file-phrase-Lm2";
    checkAll({
        fed("the right pass phrase", encrypted).typing({right}),
        fed("a wrong pass phrase", encrypted).typing({wrong + "\n"}).fails(-68, {failureLine(-68)}).hiding(wrong),
        // Ctrl+C ends the run as it ends any program, the earlier files kept.
        fed("entry interrupted", encrypted).typing({"\x03"}).interrupted(SIGINT),
        fed("end of input at the prompt", encrypted).typing({"\x04"}).fails(-68, {failureLine(-68)}),
        // Each refused entry asks again, three times at most.
        fed("too short, three times", encrypted).typing({"abc\n", "abc\n", "abc\n", right}).fails(-68, {failureLine(-68)}),
        fed("no terminal and no input", encrypted).fails(-68, {failureLine(-68)}),
        fed("key file protected with -passwd", plainSettings()).adding({"-passwd", keyFilePhrase}).hiding(keyFilePhrase),
    });
}

TEST_F(Hostile, OutputNamesThatCannotBeUsed) {
    const Case run = fed("", plainSettings());
    checkAll({
        run.writing(kCertificate, "missing/k.pem")
            .fails(-33, {"missing/k.pem: No such file or directory", failureLine(-33)}),
        run.writing("missing/c.crt", kKey).fails(-67, {"missing/c.crt: No such file or directory", failureLine(-67)}),
        run.writing(kCertificate, "adir").fails(-33, {"adir: Is a directory", failureLine(-33)}),
        run.writing("adir", kKey).fails(-67, {"adir: Is a directory", failureLine(-67)}),
        run.writing("out/same.pem", "./out/../out/same.pem").fails(-2, {failureLine(-2)}),
        run.writing("", kKey).fails(-67, {"No such file or directory", failureLine(-67)}),
        run.writing(kCertificate, "").fails(-33, {"No such file or directory", failureLine(-33)}),
        // Files the user may not write stay as they are, as with a plain write.
        run.writing(kCertificate, "ro/issued_key.pem")
            .asNobody()
            .fails(-33, {"ro/issued_key.pem: Permission denied", failureLine(-33)}),
        run.writing("sticky/issued.crt", kKey)
            .asNobody()
            .fails(-67, {"sticky/issued.crt: Permission denied", failureLine(-67)}),
        run.writing("ro/issued.crt", kKey).asNobody().fails(-67, {"ro/issued.crt: Permission denied", failureLine(-67)}),
    });
}

// A sticky directory lets anyone create files but not replace another
// user's, even one that anyone may write: such a file is written in place,
// as a plain write would, and a key file only when it can be made
// readable by its owner alone.
TEST_F(Hostile, EarlierFilesOfAnotherUserInAStickyDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a second user: runs as root, the program as nobody";
    const fs::path sticky = sandbox_.root() / "sticky";
    for (const char* name : {"issued.crt", "issued_key.pem"})
        fs::permissions(sticky / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::group_write | fs::perms::others_read |
                                           fs::perms::others_write);
    const Case run = fed("", plainSettings()).asNobody();
    checkAll({
        run.writing(kCertificate, "sticky/issued_key.pem")
            .fails(-33, {"'sticky/issued_key.pem': it cannot be made readable by its owner alone", failureLine(-33)}),
        run.writing("sticky/issued.crt", kKey),
    });
    struct stat status;
    ASSERT_EQ(stat((sticky / "issued.crt").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u) << "written in place, the file keeps its owner";
    EXPECT_EQ(status.st_mode & 0777, 0666u);
}

TEST_F(Hostile, FloodsOfHostsAndArguments) {
    const std::string settings = plainSettings();
    std::vector<std::string> manyHosts, manyAltNames;
    for (int i = 0; i < 1000; ++i) manyHosts.push_back("host" + std::to_string(i) + ".example");
    manyAltNames = manyHosts;
    for (int i = 0; i < 1000; ++i) {
        manyHosts.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        char hex[16];
        std::snprintf(hex, sizeof hex, "0A:01:%02X:%02X", i / 256, i % 256);
        manyAltNames.push_back(std::string("IP:") + hex);
    }
    // 2,498 host values and -cert, -key: 5,000 arguments. Each name comes
    // twice in other letter case; the first spelling is kept, in order.
    std::vector<std::string> repeated, firstSpellings;
    for (int i = 0; i < 1250; ++i) firstSpellings.push_back("Repeat" + std::to_string(i) + ".Example");
    repeated = firstSpellings;
    for (int i = 0; i < 1248; ++i) repeated.push_back("REPEAT" + std::to_string(i) + ".example");
    const std::string huge(100 * 1024, 'h');
    const std::string highBytes = "caf\xe9-\x80\xff\xfe.example";

    const struct {
        Case row;
        std::vector<std::string> altNames;  // of the issued certificate
    } rows[] = {
        {fed("2,000 hosts", settings).naming(manyHosts), manyAltNames},
        {fed("5,000 arguments", settings).naming(repeated), firstSpellings},
        {fed("5,000 arguments, the last one rejected", settings)
             .naming(std::vector<std::string>(2497, "h.example"))
             .adding({"-bogus", "trailing"})
             .fails(-1, {}),
         {}},
        // The common name takes the first host, cut to its 64 characters;
        // the host stays whole.
        {fed("100 KB host, the only one", settings).naming({huge}), {huge}},
        {fed("100 KB host after a short one", settings).naming({"short.example", huge}), {"short.example", huge}},
        {fed("bytes above 0x7F", settings).naming({"ascii.example", highBytes}), {"ascii.example", highBytes}},
    };
    for (const auto& [row, names] : rows) {
        check(row);
        SCOPED_TRACE(row.name);
        if (row.code == 0) EXPECT_EQ(altNames(sandbox_.root() / kCertificate), names);
        if (row.code == -1)
            EXPECT_EQ(lastRun_.out.rfind("Invalid option: \"-bogus\". (check parameter arguments)\n\nUsage:\n", 0), 0u)
                << lastRun_.out;
    }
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
