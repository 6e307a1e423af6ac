// The real program fed hostile input as another user and in bulk: output
// names it may not write, earlier files of another user, a pass phrase to
// hide, and floods of hosts and arguments. (Failures any user can cause from
// outside are the one table of the end-to-end suite.) Every row states the exact end of
// standard error (or success), and every run must also pass the common
// checks: nothing lost, nothing half-written, no temporary file, no secret
// in any output or file.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include "cryptoenv/ossl_ptr.h"
#include "tests/hostile/harness.h"
#include "tests/support/certificate_names.h"
#include "tests/support/pem.h"

namespace kelvo::hostile {
namespace {

struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no settings file at all
    std::vector<std::string> hosts;       // empty: one host name
    std::string certificate = kCertificate;  // relative to the sandbox
    std::string key = kKey;
    std::vector<std::string> extraArgs;  // after -host, -cert and -key
    bool unprivileged = false;
    int code = 0;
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

std::string plainSettings() { return settingsText(caMaterial().certificatePem, caMaterial().keyPem); }

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The issued certificate's subject alternative names.
std::vector<std::string> altNames(const fs::path& certificateFile) {
    return subjectAltNames(readFile(certificateFile));
}

class Hostile : public ::testing::Test {
protected:
    Hostile() : sandbox_(ProgramUnderTest{KELVO_PROGRAM, {}}) {
        const fs::path root = sandbox_.work();
        fs::create_directory(root / "out");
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
        const fs::path root = sandbox_.work();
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
        if (row.unprivileged) {
            sandbox_.shareWithEveryone({root / "out"});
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
        ProcessRequest request = runIn(sandbox_, args);
        request.unprivileged = row.unprivileged;
        const ProcessResult run = runProcess(request);

        EXPECT_EQ(run.exitStatus, exitStatusOf(row.code)) << run.describe();
        EXPECT_EQ(judgeFiles(run, names), "") << run.describe();
        if (!row.errorTail.empty()) {
            std::string tail = lastLines(run.err, row.errorTail.size());
            EXPECT_EQ(tail, joined(row.errorTail)) << run.describe();
        }
        EXPECT_EQ(leakedSecrets(run, sandbox_.root(), sandbox_.inputs(), caMaterial(), row.passPhrases),
                  std::vector<std::string>{})
            << run.describe();
        lastRun_ = run;
    }

    void checkAll(const std::vector<Case>& rows) {
        for (const Case& row : rows) check(row);
    }

    Sandbox sandbox_;
    ProcessResult lastRun_;
};

// The key file's pass phrase appears nowhere but in the key's encryption.
// (Entries typed at the CA key's prompt are the end-to-end suite's terminal
// table.)
TEST_F(Hostile, KeyFilePassPhraseIsNeverShown) {
    const std::string keyFilePhrase = "key-file-phrase-Lm2";
    checkAll({
        fed("key file protected with -passwd", plainSettings()).adding({"-passwd", keyFilePhrase}).hiding(keyFilePhrase),
    });
}

// Files the user may not write stay as they are, as with a plain write.
TEST_F(Hostile, OutputNamesTheUserMayNotWrite) {
    const Case run = fed("", plainSettings()).asNobody();
    checkAll({
        run.writing(kCertificate, "ro/issued_key.pem")
            .fails(-33, {"ro/issued_key.pem: Permission denied", failureLine(-33)}),
        run.writing("sticky/issued.crt", kKey).fails(-67, {"sticky/issued.crt: Permission denied", failureLine(-67)}),
        run.writing("ro/issued.crt", kKey).fails(-67, {"ro/issued.crt: Permission denied", failureLine(-67)}),
    });
}

// A sticky directory lets anyone create files but not replace another
// user's, even one that anyone may write: such a file is written in place,
// as a plain write would, and a key file only when it can be made
// readable by its owner alone.
TEST_F(Hostile, EarlierFilesOfAnotherUserInAStickyDirectory) {
    if (!isRoot()) GTEST_SKIP() << kNeedsSecondUser;
    const fs::path sticky = sandbox_.work() / "sticky";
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
    for (int i = 0; i < 1000; ++i) {
        manyHosts.push_back("host" + std::to_string(i) + ".example");
        manyAltNames.push_back("DNS:" + manyHosts.back());
    }
    for (int i = 0; i < 1000; ++i) {
        manyHosts.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        manyAltNames.push_back("IP Address:" + manyHosts.back());
    }
    // 2,498 host values and -cert, -key: 5,000 arguments. Each name comes
    // twice in other letter case; the first spelling is kept, in order.
    std::vector<std::string> repeated, firstSpellings;
    for (int i = 0; i < 1250; ++i) {
        repeated.push_back("Repeat" + std::to_string(i) + ".Example");
        firstSpellings.push_back("DNS:" + repeated.back());
    }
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
        {fed("100 KB host, the only one", settings).naming({huge}), {"DNS:" + huge}},
        {fed("100 KB host after a short one", settings).naming({"short.example", huge}), {"DNS:short.example", "DNS:" + huge}},
        // No UTF-8, so no A-label: refused before any file is touched.
        {fed("bytes above 0x7F", settings)
             .naming({"ascii.example", highBytes})
             .fails(-3, {"host name '" + highBytes + "' has no A-label form: string encoding error", failureLine(-3)}),
         {}},
    };
    for (const auto& [row, names] : rows) {
        check(row);
        SCOPED_TRACE(row.name);
        if (row.code == 0) EXPECT_EQ(altNames(sandbox_.work() / kCertificate), names);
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
    const PkeyPtr key = privateKeyFromPem(ca.keyPem);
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
        ProcessResult run;
        run.err = row.text;
        EXPECT_EQ(leakedSecrets(run, empty, {}, ca, {}).size(), row.secret ? 1u : 0u);
    }
    fs::remove(empty);
}

}  // namespace
}  // namespace kelvo::hostile
