// The pass-phrase prompt of an encrypted CA key as a user at a terminal
// meets it: the program runs on a pseudo-terminal, which is where the prompt
// appears and where the answer is typed; the Windows program runs on a Wine
// console on it, with that console's keys for Enter and end of input. Every
// run also passes the checks of any run: the earlier files kept or a
// complete pair in their place, no temporary file, no secret on the terminal
// or in any file, and the terminal echoing again afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/console_text.h"
#include "tests/support/run_checks.h"
#include "test_ca.h"
#include "workspace.h"

namespace kelvo::e2e {
namespace {

// The keys of a terminal, and of a Windows console: Ctrl+Z, then Enter.
const std::string kEnter = kWindowsProgram ? "\r" : "\n";
const std::string kEndOfInput = kWindowsProgram ? "\x1a\r" : "\x04";
const std::string kRightAnswer = std::string(kCaPassPhrase) + kEnter;
constexpr const char* kLengthReason = "You must type in 4 to 1023 characters";

Keyboard keyboard(const std::vector<std::string>& entries) { return Keyboard{kPrompt, entries, kWindowsProgram}; }

TEST(PassPhraseTerminal, PlainCaKeyAsksNothing) {
    Workspace workspace;
    ProcessRequest request = workspace.request({"-host", "a"});
    request.keyboard = keyboard({});
    const ProcessResult result = runProcess(request);
    EXPECT_EQ(result.exitStatus, 0) << result.describe();
    EXPECT_EQ(countOccurrences(result.terminal, kPrompt), 0) << result.terminal;
    if (!kWindowsProgram) {
        EXPECT_EQ(result.terminal, "");
        EXPECT_EQ(result.err, hostsText({"a"}));
    }
}

struct TerminalCase {
    const char* name;
    std::vector<std::string> entries;  // the next one typed at each prompt
    int exitCode;
    int prompts;
    std::string screenAfterFirstPrompt;  // shown between the first and the second prompt
    std::string errorLine = {};          // a line standard error holds
};

TEST(PassPhraseTerminal, EncryptedCaKeyIsUnlockedAtThePrompt) {
    const TerminalCase cases[] = {
        {"right pass phrase", {kRightAnswer}, 0, 1, ""},
        {"wrong pass phrase", {"not-the-pass-phrase" + kEnter}, -68, 1, ""},
        // The library refuses it for its length, says why, and asks again.
        {"three characters, then the right pass phrase", {"abc" + kEnter, kRightAnswer}, 0, 2, kLengthReason},
        // End of input ends the prompt at once, also after a refused entry.
        {"end of input", {kEndOfInput}, -68, 1, ""},
        {"three characters, then end of input", {"abc" + kEnter, kEndOfInput}, -68, 2, kLengthReason},
        // Refused entries are asked again up to three entries in all: the
        // right pass phrase is never asked for.
        {"three entries too short", {"abc" + kEnter, "ab" + kEnter, "a" + kEnter, kRightAnswer}, -68, 3,
         kLengthReason},
        // Ctrl+C cancels the entry: the unlock fails as any other, the
        // earlier files kept. Typed as soon as echo is off, before the read
        // may have begun. (Wine's console takes the key from the terminal
        // and raises its Ctrl+C event.)
        {"Ctrl+C at the prompt", {"\x03"}, -68, 1, "", "aborted!\n"},
        {"three characters, then Ctrl+C", {"abc" + kEnter, "\x03"}, -68, 2, kLengthReason, "aborted!\n"},
    };
    for (const TerminalCase& row : cases) {
        SCOPED_TRACE(row.name);
        Workspace workspace;
        workspace.configureCa(testCa().certificatePem, testCa().encryptedKeyPem);
        const OutputNames names{workspace.work() / kDefaultCertificateFile,
                                workspace.work() / kDefaultKeyFile,
                                kEarlierCertificate,
                                kEarlierKey,
                                "",
                                0,
                                !kWindowsProgram};
        writeFile(names.certificate, kEarlierCertificate);
        writeFile(names.key, kEarlierKey);
        ProcessRequest request = workspace.request({"-host", "a"});
        request.keyboard = keyboard(row.entries);
        request.timeoutSeconds = 60;
        const ProcessResult result = runProcess(request);

        EXPECT_EQ(result.exitStatus, exitStatusOf(row.exitCode)) << result.describe();
        // The Windows console shows standard error on the terminal.
        ProcessResult judged = result;
        if (kWindowsProgram) {
            judged.err.clear();
            for (const char c : result.terminal)
                if (c != '\r') judged.err += c;
        }
        EXPECT_EQ(judgeFiles(judged, names, testCa()), "") << result.describe();
        EXPECT_EQ(countOccurrences(result.terminal, kPrompt), row.prompts) << result.terminal;
        // Wine keeps the terminal in its own mode while its console lives.
        if (!kWindowsProgram) {
            EXPECT_TRUE(result.terminalEchoes) << "the terminal was left without echo";
        }
        std::vector<std::string> typed;
        for (const std::string& entry : row.entries)
            if (entry.size() > 2) typed.push_back(entry.substr(0, entry.find(kEnter)));
        EXPECT_EQ(leakedSecrets(result, workspace.root(), workspace.inputs(), testCa(), typed),
                  std::vector<std::string>{});
        if (!row.screenAfterFirstPrompt.empty()) {
            const size_t first = result.terminal.find(kPrompt);
            const size_t reason = result.terminal.find(row.screenAfterFirstPrompt);
            const size_t second = result.terminal.find(kPrompt, first + 1);
            EXPECT_TRUE(first < reason && reason < second) << result.terminal;
        }
        if (kWindowsProgram) {
            // The console's screen: no line is pinned to its place on it.
            const std::string& screen = result.terminal;
            EXPECT_NE(screen.find("Adding hosts: a"), std::string::npos) << screen;
            if (row.exitCode != 0) {
                EXPECT_NE(screen.find(failureLine(row.exitCode)), std::string::npos) << screen;
            }
        } else if (row.exitCode == 0) {
            EXPECT_EQ(result.err, hostsText({"a"}));
        } else {
            EXPECT_EQ(result.err.rfind(hostsText({"a"}), 0), 0u) << result.err;
            EXPECT_EQ(lastLines(result.err, 1), failureLine(row.exitCode) + "\n");
        }
        if (!row.errorLine.empty()) {
            EXPECT_NE(judged.err.find(row.errorLine), std::string::npos) << judged.err;
        }
    }
}

}  // namespace
}  // namespace kelvo::e2e
