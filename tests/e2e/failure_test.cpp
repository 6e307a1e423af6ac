// Every failure a user can cause from outside, in one table: the exact lines
// on standard error ending in the failure line of the result list, the exit
// status, the promise that a failed run leaves the files at both output
// names as they were with no temporary file behind, and no secret shown.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/console_text.h"
#include "test_ca.h"
#include "report/result_codes.h"
#include "tests/support/run_checks.h"
#include "workspace.h"

namespace kelvo::e2e {
namespace {

// Standard error as a template: literal text with {settings} for the path
// of the settings file, {records} for one or more of the library's error
// records, {any} for text the case does not pin down.
std::string stderrPattern(const std::string& layout, const Workspace& workspace) {
    // Backslash-escapes each character that has a meaning in a regular expression, so "c.pem"
    // becomes "c\.pem" and matches itself alone. In the replacement text, $& stands for the
    // matched character. The expression is static because it is the same for every call.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    const auto literal = [](const std::string& text) { return std::regex_replace(text, special, R"(\$&)"); };
    // Built on each call, since the settings path belongs to the workspace at hand. That path is
    // escaped like other literal text, while the other two values are regular expressions and must
    // stay unescaped. {any} uses [\s\S] because a plain dot does not match a line break in this
    // regex grammar, and the text it covers can span lines.
    const std::pair<std::string, std::string> tokens[] = {
        {"{settings}", literal(workspace.shownPath(workspace.settingsFile()))},
        {"{records}", "(?:[0-9A-F]+:error:[^\\n]*\\n)+"},
        {"{any}", "[\\s\\S]*"},
    };
    std::string pattern;
    // Each pass copies the literal text up to the nearest token and then the token's expression.
    // For "a {any}\n" the first pass adds "a " and the expression for {any}, and the second adds
    // the line break and stops. A layout that ends in a token leaves through the loop condition
    // instead.
    for (size_t at = 0; at < layout.size();) {
        size_t next = std::string::npos;
        const std::pair<std::string, std::string>* token = nullptr;
        for (const auto& candidate : tokens) {
            const size_t found = layout.find(candidate.first, at);
            // find returns npos for an absent token, and npos is never less than npos, so token
            // stays null once no token is left. Among those present the smallest position wins,
            // whatever their order in the table.
            if (found < next) {
                next = found;
                token = &candidate;
            }
        }
        // This has to come before the null check, or the text after the last token would be lost.
        // With next at npos the length is far too large, and substr cuts it to what remains.
        pattern += literal(layout.substr(at, next - at));
        if (token == nullptr) break;
        pattern += token->second;
        at = next + token->first.size();
    }
    // The pattern carries no anchors, so the caller has to use regex_match, which demands that the
    // whole text fits. A search would let extra output before or after go unnoticed.
    return pattern;
}

// Rows fill this aggregate by position, so a new field must go at the end with a default value, as
// prompts does, or every row needs a change.
struct FailureCase {
    const char* name;
    std::vector<std::string> args;
    // May be null, and the test then skips it. It runs after the two earlier output files are
    // written and before the snapshot, so what it creates in the working directory counts as the
    // state to be preserved.
    std::function<void(const Workspace&)> arrange;  // beyond the standard CA settings
    std::string input;
    // The program's result code, not the exit status: exitStatusOf turns it into the status to
    // expect, and failureLine picks the closing line from it.
    int code;
    // A template for stderrPattern. The test appends the failure line itself, so an empty string
    // means that nothing but that line may appear.
    std::string stderrLayout;  // what comes before the failure line
    int prompts = 0;  // kPrompt on standard error
};

// Rows whose layout starts with this fail after the hosts have been announced. Rows without it,
// such as those for an unreadable key file or settings file, also state that the run stopped
// before that point.
const std::string kHosts = "\nAdding hosts: h\n";
// Namespace constants in one source file are initialized in the order they are defined.
// kPromptGivesUp is joined from this one and kHosts, so it must stay below both.
const std::string kPromptLine = promptLine();
// Refused entries, each answered by the library's reason, until the prompt
// gives up.
const std::string kPromptGivesUp =
    kHosts + kPromptLine + "{any}User interface error\n{records}";

// Pairs the given key with the good certificate, so a failure can come from the key entry alone.
// configureCertificate does the reverse.
void configureKey(const Workspace& workspace, const std::string& keyPem) {
    workspace.configureCa(testCa().certificatePem, keyPem);
}

void configureCertificate(const Workspace& workspace, const std::string& certificatePem) {
    workspace.configureCa(certificatePem, testCa().keyPem);
}

// What a company CA carries: CA:TRUE and the right to sign certificates.
const std::vector<std::pair<int, std::string>> kCaExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}};

// Every row runs in a Workspace of its own, so a broken settings file cannot reach the next row.
// The checks are EXPECT rather than ASSERT, so one failing row reports all its mismatches and the
// remaining rows still run.
TEST(Failures, ReportTheirCauseAndLeaveExistingFilesAlone) {
    // The arrange functions capture this by reference. That holds because they are called inside
    // this test, while ca is in scope.
    const TestCaFiles& ca = testCa();
    const std::vector<std::string> standardNames = {"-host", "h", "-cert", "c.pem", "-key", "k.pem"};
    const FailureCase cases[] = {
        {"key file in a missing directory",
         {"-host", "h", "-cert", "c.pem", "-key", "missing/k.pem"},
         nullptr,
         "",
         -33,
         "missing/k.pem: No such file or directory\n"},
        {"key file names a directory",
         {"-host", "h", "-cert", "c.pem", "-key", "keys"},
         [](const Workspace& w) { fs::create_directory(w.work() / "keys"); },
         "",
         -33,
         "keys: Is a directory\n"},
        {"no settings file", standardNames, [](const Workspace& w) { fs::remove(w.settingsFile()); }, "", -37,
         "error reading CA settings file '{settings}': No such file or directory\n"},
        {"settings file only in the current directory", standardNames,
         [](const Workspace& w) { fs::rename(w.settingsFile(), w.work() / kSettingsFileName); }, "", -37,
         "error reading CA settings file '{settings}': No such file or directory\n"},
        {"no certificate entry", standardNames,
         [&ca](const Workspace& w) { w.writeSettings("ca_private_key = " + base64(ca.keyPem) + "\n"); }, "",
         -37, "CA settings file '{settings}' has no ca_certificate entry\n"},
        {"unknown entry", standardNames,
         [&ca](const Workspace& w) {
             w.writeSettings("ca_certificate = " + base64(ca.certificatePem) + "\nca_key = secret-value\n");
         },
         "", -37,
         "error reading CA settings file '{settings}': line 2: unknown name 'ca_key' (the names are ca_certificate "
         "and ca_private_key)\n"},
        // Only a regular file of bounded size is read: no wait on a FIFO,
        // no endless read of a device.
        {"settings file is a FIFO", standardNames,
         [](const Workspace& w) {
             // mkfifo fails when the path exists, so the standard settings file has to go first.
             // The symlink and directory rows remove it for the same reason.
             fs::remove(w.settingsFile());
             ASSERT_EQ(mkfifo(w.settingsFile().c_str(), 0600), 0);
         },
         "", -37, "error reading CA settings file '{settings}': not a regular file\n"},
        {"settings file links to /dev/zero", standardNames,
         [](const Workspace& w) {
             fs::remove(w.settingsFile());
             fs::create_symlink("/dev/zero", w.settingsFile());
         },
         "", -37, "error reading CA settings file '{settings}': not a regular file\n"},
        {"settings file is a directory", standardNames,
         [](const Workspace& w) {
             fs::remove(w.settingsFile());
             fs::create_directory(w.settingsFile());
         },
         // The Windows runtime refuses to open a directory at all.
         "", -37,
         std::string("error reading CA settings file '{settings}': ") +
             (kWindowsProgram ? "Permission denied" : "not a regular file") + "\n"},
        {"settings file of 1 MiB and one byte", standardNames,
         [&ca](const Workspace& w) {
             // The standard text ends in a line break, so this "#" starts a comment line and the
             // filler after it belongs to that comment. Size is then the only fault in an
             // otherwise valid file.
             std::string text = settingsText(ca.certificatePem, ca.keyPem) + "#";
             // Brings the total to exactly 1,048,577 bytes. A text of 4,001 bytes, the "#"
             // included, gets 1,044,576 more. The subtraction is unsigned, so the text must not
             // already exceed that total.
             text.append(1024 * 1024 + 1 - text.size(), '#');
             w.writeSettings(text);
         },
         "", -37, "error reading CA settings file '{settings}': larger than 1 MiB\n"},
        {"no private key entry", standardNames,
         [&ca](const Workspace& w) {
             // The leading comment line must be skipped for the certificate entry to be found. The
             // result is -39, while a missing certificate entry gives -37.
             w.writeSettings("# CA\nca_certificate = " + base64(ca.certificatePem) + "\n");
         },
         "", -39, "CA settings file '{settings}' has no ca_private_key entry\n"},
        {"certificate entry decodes to garbage", standardNames,
         [](const Workspace& w) { configureCertificate(w, "this is no certificate\n"); }, "", -66,
         kHosts},
        {"certificate entry holds a key", standardNames,
         [&ca](const Workspace& w) { configureCertificate(w, ca.keyPem); }, "", -66,
         kHosts},
        {"certificate entry empty", standardNames,
         [&ca](const Workspace& w) {
             // An entry that is present but empty gets past the settings reader and fails as a
             // certificate with -66, unlike an absent one, which gives -37. The last line has no
             // line break here, so that form is covered too.
             w.writeSettings("ca_certificate =\nca_private_key = " + base64(ca.keyPem));
         },
         "", -66, kHosts},
        {"certificate file in a missing directory",
         {"-host", "h", "-cert", "missing/c.pem", "-key", "k.pem"},
         nullptr,
         "",
         -67,
         kHosts + "missing/c.pem: No such file or directory\n"},
        {"certificate file names a directory",
         {"-host", "h", "-cert", "certs", "-key", "k.pem"},
         [](const Workspace& w) { fs::create_directory(w.work() / "certs"); },
         "",
         -67,
         kHosts + "certs: Is a directory\n"},
        {"key entry decodes to garbage", standardNames,
         [](const Workspace& w) { configureKey(w, "this is no key\n"); }, "", -68,
         kHosts},
        {"key entry holds a certificate", standardNames,
         [&ca](const Workspace& w) { configureKey(w, ca.certificatePem); }, "", -68,
         kHosts},
        {"encrypted key, wrong pass phrase", standardNames,
         [&ca](const Workspace& w) { configureKey(w, ca.encryptedKeyPem); }, "not-the-pass-phrase\n", -68,
         kHosts + kPromptLine, 1},
        {"encrypted key, end of input", standardNames,
         [&ca](const Workspace& w) { configureKey(w, ca.encryptedKeyPem); }, "", -68,
         kHosts + kPromptLine + "User interface error\n{records}", 1},
        // Three refused entries end the prompt: the right pass phrase on the
        // fourth line is never read.
        {"encrypted key, three entries too short", standardNames,
         [&ca](const Workspace& w) { configureKey(w, ca.encryptedKeyPem); },
         "ab\nabc\nx\n" + std::string(kCaPassPhrase) + "\n", -68, kPromptGivesUp, 3},
        // End of input after a refused entry ends the prompt at once.
        {"encrypted key, entry too short, then end of input", standardNames,
         [&ca](const Workspace& w) { configureKey(w, ca.encryptedKeyPem); }, "abc\n", -68, kPromptGivesUp, 2},
        // A CA that no client will ever accept again signs nothing.
        {"CA certificate expired", standardNames,
         [](const Workspace& w) { configureCertificate(w, makeCaCertificatePem({2, -3650, -1, kCaExtensions})); },
         "", -73, kHosts + "CA certificate expired {any}\n"},
        {"CA certificate with CA:FALSE", standardNames,
         [](const Workspace& w) {
             // The validity values are -1 and 3650, where the expired row has -3650 and -1, so the
             // extension is what gets reported.
             configureCertificate(w, makeCaCertificatePem({2, -1, 3650, {{NID_basic_constraints, "critical,CA:FALSE"}}}));
         },
         "", -74,
         kHosts + "CA certificate may not sign certificates: basicConstraints says CA:FALSE\n"},
        {"CA certificate whose key usage lacks keyCertSign", standardNames,
         [](const Workspace& w) {
             // Carries no basicConstraints at all, and the expected message still names keyUsage:
             // the absence of the former is not what gets reported.
             configureCertificate(w, makeCaCertificatePem({2, -1, 3650, {{NID_key_usage, "critical,digitalSignature"}}}));
         },
         "", -74,
         kHosts + "CA certificate may not sign certificates: keyUsage lacks keyCertSign\n"},
        // The key file's pass phrase is never cut: a longer one than a key
        // reader takes is refused before any file is touched.
        {"key pass phrase of 1025 bytes", {"-host", "h", "-cert", "c.pem", "-key", "k.pem", "-passwd", std::string(1025, 'p')},
         nullptr, "", -34,
         "the key pass phrase is limited to 1024 bytes, the most a key reader takes; this one has 1025\n"},
        {"key pass phrase of 5000 bytes", {"-host", "h", "-cert", "c.pem", "-key", "k.pem", "-passwd", std::string(5000, 'p')},
         nullptr, "", -34,
         "the key pass phrase is limited to 1024 bytes, the most a key reader takes; this one has 5000\n"},
        {"key of another RSA pair", standardNames,
         [&ca](const Workspace& w) { configureKey(w, ca.otherRsaKeyPem); }, "", -69,
         kHosts + failureLine(failure::kCaKeyMismatch.code) + "\n"},
        {"key of another type", standardNames, [&ca](const Workspace& w) { configureKey(w, ca.ecKeyPem); },
         "", -69,
         kHosts + failureLine(failure::kCaKeyMismatch.code) + "\n"},
        // Settings files as hands and editors get them wrong: each is
        // reported by its first fault, and no part of a value is quoted.
        {"settings file empty", standardNames, [](const Workspace& w) { w.writeSettings(""); }, "", -37,
         "CA settings file '{settings}' has no ca_certificate entry\n"},
        {"settings file of binary garbage", standardNames,
         [](const Workspace& w) { w.writeSettings(std::string("\0\xff\x7fgarbage\x80\n", 12)); }, "", -37,
         "error reading CA settings file '{settings}': line 1: expected name = value\n"},
        {"settings file cut inside the key", standardNames,
         [&ca](const Workspace& w) {
             const std::string whole = settingsText(ca.certificatePem, ca.keyPem);
             // The key is the last entry, so cutting from the end leaves the certificate whole and
             // the failure is -68, not -66. With a value of 2,400 characters, 1,200 bytes go: the
             // final line break and 1,199 characters of the key.
             w.writeSettings(whole.substr(0, whole.size() - base64(ca.keyPem).size() / 2));
         },
         "", -68, kHosts},
        {"certificate value cut in half", standardNames,
         [&ca](const Workspace& w) {
             const std::string value = base64(ca.certificatePem);
             // Both lines keep the form name = value, so the settings reader accepts them. The
             // damage shows when the value is used as a certificate, hence -66 and not -37.
             w.writeSettings("ca_certificate = " + value.substr(0, value.size() / 2) +
                             "\nca_private_key = " + base64(ca.keyPem) + "\n");
         },
         "", -66, kHosts},
        {"NUL inside the certificate value", standardNames,
         [&ca](const Workspace& w) {
             std::string text = settingsText(ca.certificatePem, ca.keyPem);
             // The name and " = " take 17 characters, so this overwrites the byte at offset 617,
             // inside the value. It relies on the certificate being the first entry and on its
             // base64 being longer than 600 characters. The length of the file does not change.
             text[std::string("ca_certificate = ").size() + 600] = '\0';
             w.writeSettings(text);
         },
         "", -66, kHosts},
        {"certificate value wrapped over lines", standardNames,
         [&ca](const Workspace& w) {
             const std::string value = base64(ca.certificatePem);
             std::string text = "ca_certificate = ";
             for (size_t at = 0; at < value.size(); at += 76) text += value.substr(at, 76) + "\n";
             w.writeSettings(text + "ca_private_key = " + base64(ca.keyPem) + "\n");
         },
         "", -37, "error reading CA settings file '{settings}': line 2: a value must be one line (base64 wrapped over several "
         "lines? make it with base64 -w0)\n"},
        {"PEM pasted as it is", standardNames,
         [&ca](const Workspace& w) {
             w.writeSettings("ca_certificate = " + ca.certificatePem + "ca_private_key = " + base64(ca.keyPem) + "\n");
         },
         "", -37, "error reading CA settings file '{settings}': line 2: a value must be one line (base64 wrapped over several "
         "lines? make it with base64 -w0)\n"},
        {"key value on a line without a name", standardNames,
         [&ca](const Workspace& w) {
             std::string key = base64(ca.keyPem);
             while (key.back() == '=') key.pop_back();
             w.writeSettings("ca_certificate = " + base64(ca.certificatePem) + "\n" + key + "\n");
         },
         "", -37, "error reading CA settings file '{settings}': line 2: a value must be one line (base64 wrapped over several "
         "lines? make it with base64 -w0)\n"},
        {"key given twice", standardNames,
         [&ca](const Workspace& w) {
             w.writeSettings(settingsText(ca.certificatePem, ca.keyPem) + "ca_private_key = " + base64(ca.keyPem) + "\n");
         },
         "", -37, "error reading CA settings file '{settings}': line 3: repeated name\n"},
        {"a request in place of the certificate", standardNames,
         [&ca](const Workspace& w) { configureCertificate(w, ca.requestPem); }, "", -66, kHosts},
        // More than any settings file holds is not read at all.
        {"8 MB certificate value", standardNames,
         [&ca](const Workspace& w) {
             w.writeSettings("ca_certificate = " + std::string(8 << 20, 'A') + "\nca_private_key = " +
                             base64(ca.keyPem) + "\n");
         },
         "", -37, "error reading CA settings file '{settings}': larger than 1 MiB\n"},
        {"empty certificate name", {"-host", "h", "-cert", "", "-key", "k.pem"}, nullptr, "", -67,
         kHosts + "No such file or directory\n"},
        {"empty key name", {"-host", "h", "-cert", "c.pem", "-key", ""}, nullptr, "", -33,
         "No such file or directory\n"},
        // Before any file is touched: the key is not even generated.
        {"host name with no A-label form",
         {"-host", "h", "-host", "a\xE2\x98\x83.example", "-cert", "c.pem", "-key", "k.pem"},
         nullptr,
         "",
         -3,
         "host name 'a\xE2\x98\x83.example' has no A-label form: string contains a disallowed character\n"},
        {"same name twice",
         {"-host", "h", "-cert", "k.pem", "-key", "k.pem"},
         nullptr,
         "",
         -2,
         ""},
        {"same file, spelled differently",
         {"-host", "h", "-cert", "k.pem", "-key", "./k.pem"},
         nullptr,
         "",
         -2,
         ""},
        {"same file through a subdirectory",
         {"-host", "h", "-cert", "sub/../k.pem", "-key", "k.pem"},
         [](const Workspace& w) { fs::create_directory(w.work() / "sub"); },
         "",
         -2,
         ""},
    };

    for (const FailureCase& row : cases) {
        SCOPED_TRACE(row.name);
        Workspace workspace;
        // Known contents at the usual output names let the final comparison notice a file that was
        // overwritten or emptied, not just one that was removed.
        writeFile(workspace.work() / "c.pem", "certificate of an earlier run\n");
        writeFile(workspace.work() / "k.pem", "key of an earlier run\n");
        if (row.arrange) row.arrange(workspace);
        // Must follow arrange, or the directories and files a row adds would be reported as
        // changes made by the program.
        const TreeSnapshot before = snapshotTree(workspace.work());

        ProcessRequest request = workspace.request(row.args);
        request.input = row.input;
        // Bounds rows in which the program could wait or read without end, such as those with the
        // FIFO and /dev/zero.
        request.timeoutSeconds = 30;
        const ProcessResult result = runProcess(request);

        EXPECT_EQ(result.exitStatus, exitStatusOf(row.code)) << result.describe();
        // Standard output is compared whole, so a success message printed before the failure would
        // also be caught.
        EXPECT_EQ(result.out, issuingText(commonNameOf("h")));
        // The failure line of the row's code, from the result list, ends
        // standard error.
        const std::string layout = row.stderrLayout + failureLine(row.code) + "\n";
        EXPECT_TRUE(std::regex_match(result.err, std::regex(stderrPattern(layout, workspace))))
            << "standard error:\n"
            << result.err << "\nexpected:\n"
            << layout;
        // No secret in any output or in a file the run wrote.
        std::vector<fs::path> planted = workspace.inputs();
        // Files present before the run are listed as planted because some hold secrets by design:
        // one row moves the settings file, with the CA key in it, into the working directory.
        for (const auto& [name, content] : before) planted.push_back(workspace.work() / name);
        EXPECT_EQ(leakedSecrets(result, workspace.root(), planted, ca, {}), std::vector<std::string>{});
        // The pattern cannot settle this for kPromptGivesUp, whose {any} would also swallow
        // further prompts. The count is what tells three refused entries from one refused entry
        // followed by end of input, which gives two.
        EXPECT_EQ(countOccurrences(result.err, kPrompt), row.prompts);
        // A temporary file left in the working directory would appear here as an added one.
        EXPECT_EQ(describeChanges(before, snapshotTree(workspace.work())), "");
    }
}

}  // namespace
}  // namespace kelvo::e2e
