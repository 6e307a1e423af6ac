// The companion program, kelvo_certificates_tool, as an administrator runs
// it after the main program: on the Linux program and on the Windows
// program under Wine (scripts/build-windows.sh --test), in the same
// sandbox, beside the main program and its settings file.
//
// Two tables: the settings check over broken settings files, each with the
// line it ends with and its code; and the PKCS#12 file, whose every form
// opens with the openssl tool (with and without -legacy) and gives back
// the same key and certificate, and whose failures each end with a clear
// line and a code and leave nothing behind.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_checks.h"
#include "test_ca.h"
#include "workspace.h"

namespace kelvo::e2e {
namespace {

const fs::path kToolPath = KELVO_TOOL_PATH;

// The main program's sandbox with the companion beside it.
class ToolWorkspace : public Workspace {
public:
    ToolWorkspace() {
        fs::copy_file(kToolPath, tool());
    }
    fs::path tool() const { return bin() / (kWindowsProgram ? "kelvo_certificates_tool.exe" : "kelvo_certificates_tool"); }
    ProcessResult runTool(const std::vector<std::string>& args, const std::string& input = {}) const {
        // Starts from the workspace's own request and replaces only the program, its name and its
        // input. An empty input closes standard input at once, which is how the rows named "end of
        // input" are made.
        ProcessRequest toolRequest = request(args);
        toolRequest.program = tool().string();
        toolRequest.argv0 = "kelvo_certificates_tool";
        toolRequest.input = input;
        return runProcess(toolRequest);
    }
    // Issues a certificate into work/ with the main program.
    void issue(const std::vector<std::string>& extra = {}) const {
        // One DNS name and one IP address, so the show test finds an entry of each kind. The extra
        // arguments come last and are used for -passwd.
        std::vector<std::string> args = {"-host", "web01.example", "-host", "10.0.0.5", "-cert", "c.pem", "-key", "k.pem"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult issued = run(args);
        // A failed ASSERT returns from issue() only, and the calling test goes on; it also needs
        // the function to return void.
        ASSERT_EQ(issued.exitStatus, 0) << issued.describe();
    }
    std::vector<std::string> workFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(work())) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted to make two listings comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Standard error without the text-mode line ends of the Windows program.
std::string errorText(const ProcessResult& result) {
    std::string text = result.err;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}
std::string outputText(const ProcessResult& result) {
    std::string text = result.out;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// The key and certificate of a PEM text, in one normal form for comparison.
std::string normalKey(const std::string& pem, const std::string& passPhrase = {}) {
    // openssl pkey writes the key back unencrypted as PKCS#8, so an 'RSA PRIVATE KEY' block, an
    // encrypted key and the key out of a PKCS#12 file compare equal when they hold the same key.
    // Without a readable key openssl() throws, so two failures never compare equal.
    std::vector<std::string> args = {"pkey"};
    if (!passPhrase.empty()) args.insert(args.end(), {"-passin", "pass:" + passPhrase});
    return openssl(args, pem);
}
// openssl x509 takes the first certificate of the text and drops whatever stands around it, such
// as the bag attributes that openssl pkcs12 prints.
std::string normalCertificate(const std::string& pem) { return openssl({"x509"}, pem); }

// What a certificate needs to pass as a CA. The rows for another CA and an expired CA use it so
// that these extensions are not what they fail on.
const std::vector<std::pair<int, std::string>> kCaExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};

TEST(Tool, Pkcs12FormsOpenWithOpensslAndGiveBackTheSamePair) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string macLine;
    } forms[] = {
        {"AES-256 and SHA-256", {}, "MAC: sha256"},
        {"3DES and SHA-1 (-legacy)", {"-legacy"}, "MAC: sha1"},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        ToolWorkspace w;
        w.issue();
        // The line end is not part of the pass phrase: the file is opened below with
        // pass:pfx-pass-phrase.
        writeFile(w.work() / "pass.txt", "pfx-pass-phrase\n");
        std::vector<std::string> args = {"pfx", "-cert", "c.pem", "-key", "k.pem", "-out", "m.pfx", "-pass-file", "pass.txt"};
        args.insert(args.end(), form.args.begin(), form.args.end());
        const ProcessResult made = w.runTool(args);
        ASSERT_EQ(made.exitStatus, 0) << made.describe();
        EXPECT_NE(outputText(made).find("written    : m.pfx"), std::string::npos) << made.describe();
        // 0600 means that only the owner may read or write the file, which holds a private key.
        // The check is for POSIX permission bits and so is left out for the Windows program.
        if (!kWindowsProgram) {
            EXPECT_EQ(filePermissions(w.work() / "m.pfx"), 0600u);
        }
        const std::string pfx = (w.work() / "m.pfx").string();
        // Each form is opened both ways, which gives four combinations. Opening the 3DES form
        // without the switch shows that it needs nothing from openssl's legacy provider.
        for (const bool legacySwitch : {false, true}) {
            SCOPED_TRACE(legacySwitch ? "openssl pkcs12 -legacy" : "openssl pkcs12");
            std::vector<std::string> open = {"pkcs12", "-in", pfx, "-passin", "pass:pfx-pass-phrase", "-nodes"};
            if (legacySwitch) open.push_back("-legacy");
            const std::string opened = openssl(open);
            // runOpenssl instead of openssl(), because -info writes the MAC line to standard error
            // and openssl() returns only standard output.
            const std::string info = runOpenssl({"pkcs12", "-in", pfx, "-passin", "pass:pfx-pass-phrase", "-info",
                                                 "-noout"}).err;
            EXPECT_NE(info.find(form.macLine), std::string::npos) << info;
            // The key, the certificate (first) and the CA certificate.
            EXPECT_EQ(normalKey(opened), normalKey(readFile(w.work() / "k.pem")));
            // -clcerts selects the certificates that carry a local key ID, -cacerts the others, so
            // the two calls also show that the issued certificate is tied to the key and the CA
            // certificate is not.
            const std::string certificates = openssl({"pkcs12", "-in", pfx, "-passin", "pass:pfx-pass-phrase",
                                                      "-nokeys", "-clcerts"});
            EXPECT_EQ(normalCertificate(certificates), normalCertificate(readFile(w.work() / "c.pem")));
            const std::string caCertificates = openssl({"pkcs12", "-in", pfx, "-passin", "pass:pfx-pass-phrase",
                                                        "-nokeys", "-cacerts"});
            EXPECT_EQ(normalCertificate(caCertificates), normalCertificate(testCa().certificatePem));
        }
        // A second run replaces the file whole.
        const ProcessResult again = w.runTool(args);
        ASSERT_EQ(again.exitStatus, 0) << again.describe();
        // Exactly the three input files and the result: a temporary file left by either run would
        // appear here.
        EXPECT_EQ(w.workFiles(), (std::vector<std::string>{"c.pem", "k.pem", "m.pfx", "pass.txt"}));
    }
}

TEST(Tool, Pkcs12PassPhraseAtThePromptAndTheKeysPassPhrase) {
    ToolWorkspace w;
    w.issue({"-passwd", "key-phrase-1"});
    // The key's pass phrase, then the file's twice.
    const ProcessResult made =
        w.runTool({"pfx", "-cert", "c.pem", "-key", "k.pem", "-out", "p.pfx"}, "key-phrase-1\nfile-phrase\nfile-phrase\n");
    ASSERT_EQ(made.exitStatus, 0) << made.describe();
    // The run has no controlling terminal, so the prompts go to standard error, and the order of
    // the input lines must follow the order of the prompts.
    EXPECT_NE(errorText(made).find("Enter pass phrase for k.pem:"), std::string::npos) << made.describe();
    EXPECT_NE(errorText(made).find("Enter pass phrase for p.pfx:"), std::string::npos) << made.describe();
    // The file opens with its own pass phrase while k.pem needs the key's; mixing up the two would
    // make one of the openssl calls throw.
    EXPECT_EQ(normalKey(openssl({"pkcs12", "-in", (w.work() / "p.pfx").string(), "-passin", "pass:file-phrase", "-nodes"})),
              normalKey(readFile(w.work() / "k.pem"), "key-phrase-1"));
}

TEST(Tool, Pkcs12FailuresEndWithALineAndACodeAndLeaveNothingBehind) {
    const struct {
        const char* name;
        // Runs before old.pfx is written and before the listing is taken, so whatever it creates
        // or removes counts as the starting state.
        std::function<void(const ToolWorkspace&)> arrange;
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string line;  // the last line before the failure line
    } cases[] = {
        {"wrong pass phrase of the key", [](const ToolWorkspace& w) {
             w.issue({"-passwd", "key-phrase-1"});
             // The key's pass phrase comes from a file and fails before the prompt for old.pfx, so
             // the empty input plays no part.
             writeFile(w.work() / "wrong.txt", "not-the-phrase\n");
         },
         {"-key-pass-file", "wrong.txt"}, "", 6, "wrong pass phrase for 'k.pem'"},
        {"no pass phrase for the key (end of input)", [](const ToolWorkspace& w) { w.issue({"-passwd", "key-phrase-1"}); },
         {}, "", 6, "no pass phrase entered for 'k.pem'"},
        {"no pass phrase for the file (end of input)", [](const ToolWorkspace& w) { w.issue(); }, {}, "", 6,
         "no pass phrase for 'old.pfx': the entries differ, are shorter than 4 characters, or input ended"},
        {"the file's two entries differ", [](const ToolWorkspace& w) { w.issue(); }, {}, "first-entry\nsecond-entry\n", 6,
         "no pass phrase for 'old.pfx': the entries differ, are shorter than 4 characters, or input ended"},
        {"empty pass-phrase file", [](const ToolWorkspace& w) {
             w.issue();
             // The file exists but its first line is empty: code 10, not the 6 of a refused or
             // missing pass phrase.
             writeFile(w.work() / "empty.txt", "\n");
         },
         {"-pass-file", "empty.txt"}, "", 10, "the pass-phrase file 'empty.txt' starts with an empty line"},
        {"key of another pair", [](const ToolWorkspace& w) {
             w.issue();
             // A readable RSA key of another pair, so loading it succeeds and only the comparison
             // with the certificate can fail: code 7.
             writeFile(w.work() / "k.pem", testCa().otherRsaKeyPem);
         },
         {}, "", 7, "the key in 'k.pem' is not the key of the certificate in 'c.pem' (files of two runs?)"},
        {"a file that is not a certificate", [](const ToolWorkspace& w) {
             w.issue();
             writeFile(w.work() / "c.pem", "just text\n");
         },
         {}, "", 8, "'c.pem' holds no PEM block (a certificate starts with -----BEGIN CERTIFICATE-----)"},
        {"the key file given as the certificate", [](const ToolWorkspace& w) {
             w.issue();
             // Needs overwrite_existing because issue() has already made c.pem. The block is
             // proper PEM of the wrong kind, so the message names its label instead of saying that
             // there is none, as for plain text.
             fs::copy_file(w.work() / "k.pem", w.work() / "c.pem", fs::copy_options::overwrite_existing);
         },
         {}, "", 8, "'c.pem' holds a 'RSA PRIVATE KEY' block, not a certificate (the key file given as the certificate?)"},
        {"a certificate file that does not exist", [](const ToolWorkspace& w) {
             w.issue();
             fs::remove(w.work() / "c.pem");
         },
         {}, "", 8, "cannot read the certificate file 'c.pem': No such file or directory"},
        {"a certificate of another CA", [](const ToolWorkspace& w) {
             w.issue();
             // The settings change after c.pem was issued. The new CA certificate is made for the
             // same key that goes with it, so the settings agree with each other and only the
             // issuer of c.pem is wrong.
             w.configureCa(test::makeCaCertificatePem({2, -1, 36500, kCaExtensions}, testCa().otherRsaKeyPem),
                           testCa().otherRsaKeyPem);
         },
         {}, "", 8, "'c.pem' was not issued by the CA of the settings file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolWorkspace w;
        c.arrange(w);
        // An earlier file at the output name stays as it was.
        writeFile(w.work() / "old.pfx", "earlier pfx\n");
        // Taken with old.pfx in place, so the comparison at the end catches a lost file as well as
        // a new one.
        const std::vector<std::string> before = w.workFiles();
        std::vector<std::string> args = {"pfx", "-cert", "c.pem", "-key", "k.pem", "-out", "old.pfx"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = w.runTool(args, c.input);
        EXPECT_EQ(result.exitStatus, c.code) << result.describe();
        // Code 7 gives "error not a pair  (7)\n". Any code other than 6, 7 and 8 gets the text for
        // 10, so a row with a new code needs a branch of its own here.
        const std::string failureLine = std::string(c.code == 6 ? "error pass phrase" : c.code == 7 ? "error not a pair"
                                                     : c.code == 8 ? "error certificate file" : "error pass phrase file") +
                                        "  (" + std::to_string(c.code) + ")\n";
        // The size is tested first because the subtraction would wrap on a shorter text and
        // compare would throw.
        EXPECT_TRUE(errorText(result).size() >= failureLine.size() &&
                    errorText(result).compare(errorText(result).size() - failureLine.size(), failureLine.size(),
                                              failureLine) == 0)
            << result.describe();
        // The expected line must stand directly before the failure line, but may follow other text
        // on its own line, such as a prompt that waits for an answer.
        EXPECT_NE(errorText(result).find(c.line + "\n" + failureLine), std::string::npos) << result.describe();
        EXPECT_EQ(w.workFiles(), before);
        EXPECT_EQ(readFile(w.work() / "old.pfx"), "earlier pfx\n");
    }
}

TEST(Tool, SettingsCheckNamesTheFaultOfEachBrokenFile) {
    const TestCaFiles& ca = testCa();
    const std::string wrappedCertificate = [&ca] {
        const std::string value = base64(ca.certificatePem);
        std::string text = "ca_certificate = ";
        for (size_t at = 0; at < value.size(); at += 76) text += value.substr(at, 76) + "\n";
        return text + "ca_private_key = " + base64(ca.keyPem) + "\n";
    }();
    const struct {
        const char* name;
        std::string settings;
        std::string input;
        // The codes group the faults: 2 the layout of the file, 3 the certificate value, 4 the
        // certificate itself, 5 the key value, 6 the pass phrase, 7 the pair. The row with an
        // unknown cipher expects 5 rather than 6, although its key is encrypted and no pass phrase
        // is given.
        int code;
        std::string line;  // {settings}: the settings file as the program names it
    } cases[] = {
        {"wrapped base64", wrappedCertificate, "", 2,
         "error reading CA settings file '{settings}': line 2: a value must be one line (base64 wrapped over several "
         "lines? make it with base64 -w0)"},
        {"a key block as the certificate", settingsText(ca.keyPem, ca.keyPem), "", 3,
         "the ca_certificate value holds a 'PRIVATE KEY' block, not a certificate (are the two values swapped?)"},
        {"the certificate file itself, not base64", "ca_certificate = -----BEGIN\nca_private_key = x\n", "", 3,
         "the ca_certificate value is not base64 text: character 1 is outside its alphabet"},
        {"base64 of DER, not of PEM", "ca_certificate = MIIBCgKCAQEA\nca_private_key = " + base64(ca.keyPem) + "\n", "",
         3, "the ca_certificate value is base64, but not of a PEM block (encode the PEM file, the one with -----BEGIN lines)"},
        {"an unknown name", "ca_certificate = " + base64(ca.certificatePem) + "\nca_key = x\n", "", 2,
         "error reading CA settings file '{settings}': line 2: unknown name 'ca_key' (the names are ca_certificate and "
         "ca_private_key)"},
        {"no key entry", "ca_certificate = " + base64(ca.certificatePem) + "\n", "", 2,
         "settings file '{settings}' has no ca_private_key entry (the main program stops with -37 or -39)"},
        {"expired CA", settingsText(makeCaCertificatePem({2, -30, -1, kCaExtensions}), ca.keyPem), "", 4,
         "CA certificate expired {any}"},
        {"a certificate that is no CA", settingsText(makeCaCertificatePem({2, -1, 36500, {{NID_basic_constraints, "critical,CA:FALSE"}}}), ca.keyPem),
         "", 4, "CA certificate may not sign certificates: basicConstraints says CA:FALSE"},
        {"wrong pass phrase", settingsText(ca.certificatePem, ca.encryptedKeyPem), "not-the-phrase\n", 6,
         "wrong pass phrase for ca_private_key: the key did not decrypt with it"},
        {"wrong pass phrase, traditional encryption", settingsText(ca.certificatePem, ca.encryptedTraditionalKeyPem),
         "not-the-phrase\n", 6, "wrong pass phrase for ca_private_key: the key did not decrypt with it"},
        {"no pass phrase (end of input)", settingsText(ca.certificatePem, ca.encryptedKeyPem), "", 6,
         "no pass phrase entered for ca_private_key"},
        {"a cipher the library does not offer",
         settingsText(ca.certificatePem, std::regex_replace(ca.encryptedTraditionalKeyPem, std::regex("DES-EDE3-CBC"),
                                                            "NO-SUCH-CIPHER-CBC")),
         "", 5,
         "ca_private_key is encrypted with a cipher the library does not offer (NO-SUCH-CIPHER-CBC); encrypt it again, "
         "e.g. openssl pkcs8 -topk8 -v2 aes-256-cbc"},
        {"a certificate as the key", settingsText(ca.certificatePem, ca.certificatePem), "", 5,
         "the ca_private_key value holds a 'CERTIFICATE' block, not a private key (are the two values swapped?)"},
        {"a key of another pair", settingsText(ca.certificatePem, ca.otherRsaKeyPem), "", 7,
         "the CA key is not the key of the CA certificate (the main program stops with -106, then -69)"},
        {"a key of another type", settingsText(ca.certificatePem, ca.ecKeyPem), "", 7,
         "the CA key is not the key of the CA certificate (the main program stops with -106, then -69)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolWorkspace w;
        w.writeSettings(c.settings);
        const ProcessResult result = w.runTool({"check-settings"}, c.input);
        EXPECT_EQ(result.exitStatus, c.code) << result.describe();
        std::string line = std::regex_replace(c.line, std::regex(R"(\{settings\})"), w.shownPath(w.settingsFile()));
        const std::vector<std::string> lines = [&result] {
            std::vector<std::string> all;
            std::string text = errorText(result);
            for (size_t at = 0; at < text.size();) {
                // "a\nb\n" gives {"a", "b"}: a final line end adds no empty line. When the last
                // line has none, end is npos, substr takes the rest and at moves to the end of the
                // text.
                const size_t end = text.find('\n', at);
                all.push_back(text.substr(at, end - at));
                at = end == std::string::npos ? text.size() : end + 1;
            }
            return all;
        }();
        // The fault and the failure line; with fewer, size() - 2 below would wrap.
        ASSERT_GE(lines.size(), 2u) << result.describe();
        // A row ending in {any} leaves the rest of the line open. For "CA certificate expired
        // {any}" any is 23, so the first 23 characters are compared; the other rows are compared
        // whole, with nothing allowed before or after.
        const size_t any = line.find("{any}");
        if (any == std::string::npos)
            EXPECT_EQ(lines[lines.size() - 2], line) << result.describe();
        else
            EXPECT_EQ(lines[lines.size() - 2].substr(0, any), line.substr(0, any)) << result.describe();
        // The code must end the line: "  (2)" is 5 characters long, so it has to start at size() -
        // 5, and a two-digit code at size() - 6.
        EXPECT_EQ(lines.back().find("  (" + std::to_string(c.code) + ")"), lines.back().size() - 5 - (c.code > 9 ? 1 : 0))
            << result.describe();
    }
}

TEST(Tool, SettingsCheckPassesTheFileTheMainProgramUses) {
    ToolWorkspace w;
    // With the encrypted key the check has to get through the pass-phrase prompt before it can
    // compare the pair.
    w.configureCa(testCa().certificatePem, testCa().encryptedKeyPem);
    const ProcessResult result = w.runTool({"check-settings"}, std::string(kCaPassPhrase) + "\n");
    ASSERT_EQ(result.exitStatus, 0) << result.describe();
    EXPECT_NE(outputText(result).find("pair            : the key belongs to the certificate\n"), std::string::npos);
    EXPECT_NE(outputText(result).find("ready           : the main program can issue certificates with this file\n"),
              std::string::npos);
    // The main program issues with the same file and pass phrase.
    const ProcessResult issued = w.run({"-host", "h", "-cert", "c.pem", "-key", "k.pem"}, std::string(kCaPassPhrase) + "\n");
    EXPECT_EQ(issued.exitStatus, 0) << issued.describe();
}

TEST(Tool, CaCertWritesTheCaCertificateAsPemAndDer) {
    ToolWorkspace w;
    const ProcessResult result = w.runTool({"ca-cert"});
    ASSERT_EQ(result.exitStatus, 0) << result.describe();
    EXPECT_EQ(normalCertificate(readFile(w.work() / "kelvo_certificates_ca.crt")), normalCertificate(testCa().certificatePem));
    // The DER file is turned into PEM first, so both forms are held against the same normal text.
    EXPECT_EQ(normalCertificate(openssl({"x509", "-inform", "DER", "-in", (w.work() / "kelvo_certificates_ca.cer").string()})),
              normalCertificate(testCa().certificatePem));
    // Nothing of the key in either file.
    for (const char* file : {"kelvo_certificates_ca.crt", "kelvo_certificates_ca.cer"})
        EXPECT_EQ(readFile(w.work() / file).find("PRIVATE"), std::string::npos);
}

TEST(Tool, ShowPrintsWhatTheCertificateCertifies) {
    ToolWorkspace w;
    w.issue();
    const ProcessResult text = w.runTool({"show", "-cert", "c.pem"});
    ASSERT_EQ(text.exitStatus, 0) << text.describe();
    const std::string fingerprint =
        openssl({"x509", "-in", (w.work() / "c.pem").string(), "-noout", "-fingerprint", "-sha1"});
    // openssl prints a label, '=' and colon-separated pairs: "...=AA:BB:CC" and a line end become
    // "AABBCC". The line end must go too, since the JSON check puts a quote right after the
    // thumbprint.
    std::string thumbprint = fingerprint.substr(fingerprint.find('=') + 1);
    thumbprint.erase(std::remove(thumbprint.begin(), thumbprint.end(), ':'), thumbprint.end());
    thumbprint.erase(std::remove(thumbprint.begin(), thumbprint.end(), '\n'), thumbprint.end());
    EXPECT_NE(outputText(text).find("dns names   : web01.example\n"), std::string::npos) << text.describe();
    EXPECT_NE(outputText(text).find("addresses   : 10.0.0.5\n"), std::string::npos) << text.describe();
    // The space closes the date; the time after it is left open.
    EXPECT_NE(outputText(text).find("expires     : 2100-08-29 "), std::string::npos) << text.describe();
    EXPECT_NE(outputText(text).find("thumbprint  : " + thumbprint + "\n"), std::string::npos) << text.describe();
    const ProcessResult json = w.runTool({"show", "-cert", "c.pem", "-json"});
    ASSERT_EQ(json.exitStatus, 0) << json.describe();
    EXPECT_NE(outputText(json).find("\"dns_names\": [\"web01.example\"]"), std::string::npos) << json.describe();
    EXPECT_NE(outputText(json).find("\"ip_addresses\": [\"10.0.0.5\"]"), std::string::npos) << json.describe();
    EXPECT_NE(outputText(json).find("\"thumbprint\": \"" + thumbprint + "\""), std::string::npos) << json.describe();
    // The end date belongs to the CA made for this test run, so only null is ruled out.
    EXPECT_EQ(outputText(json).find("\"ca_not_after\": null"), std::string::npos) << json.describe();
}

TEST(Tool, UsageAndImportOutsideWindows) {
    ToolWorkspace w;
    const ProcessResult help = w.runTool({"-h"});
    EXPECT_EQ(help.exitStatus, 0);
    for (const char* command : {"ca-cert", "pfx", "import", "show", "check-settings"})
        EXPECT_NE(outputText(help).find(command), std::string::npos) << command;
    // Nothing has been issued yet, so the refusal has to come from the arguments and not from the
    // files.
    const ProcessResult unknown = w.runTool({"pfx", "-bogus"});
    EXPECT_EQ(unknown.exitStatus, 1) << unknown.describe();
    EXPECT_NE(errorText(unknown).find("unknown option '-bogus' for pfx"), std::string::npos) << unknown.describe();
    if (kWindowsProgram) return;  // the import under Wine: tests/windows/windows_store_import_test.sh
    // A complete pair is there, so code 14 cannot come from a missing file.
    w.issue();
    const ProcessResult import = w.runTool({"import", "-cert", "c.pem", "-key", "k.pem"});
    EXPECT_EQ(import.exitStatus, 14) << import.describe();
    EXPECT_NE(errorText(import).find("error windows only  (14)\n"), std::string::npos) << import.describe();
}

}  // namespace
}  // namespace kelvo::e2e
