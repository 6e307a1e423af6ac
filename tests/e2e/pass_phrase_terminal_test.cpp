// The pass-phrase prompt of an encrypted CA key as a user at a terminal
// meets it: the program runs on a pseudo-terminal, which is where the prompt
// appears and where the answer is typed. Every run also passes the checks
// of any run: the earlier files kept or a complete pair in their place, no
// temporary file, no secret on the terminal or in any file, and the
// terminal echoing again afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/console_text.h"
#include "tests/support/run_checks.h"
#include "test_ca.h"
#include "workspace.h"

namespace kelvo::e2e {
namespace {

constexpr const char* kPrompt = "Enter pass phrase:";
const std::string kRightAnswer = std::string(kCaPassPhrase) + "\n";
constexpr const char* kLengthReason = "You must type in 4 to 1023 characters";

TEST(PassPhraseTerminal, PlainCaKeyAsksNothing) {
    Workspace workspace;
    ProcessRequest request = workspace.request({"-host", "a"});
    request.keyboard = Keyboard{kPrompt, {}};
    const ProcessResult result = runProcess(request);
    EXPECT_EQ(result.exitStatus, 0) << result.describe();
    EXPECT_EQ(result.terminal, "");
    EXPECT_EQ(result.err, hostsText({"a"}));
}

struct TerminalCase {
    const char* name;
    std::vector<std::string> entries;  // the next one typed at each prompt
    int exitCode;
    int prompts;
    std::string screenAfterFirstPrompt;  // shown between the first and the second prompt
    int signal = 0;                      // the signal the run ends by
};

TEST(PassPhraseTerminal, EncryptedCaKeyIsUnlockedAtThePrompt) {
    const TerminalCase cases[] = {
        {"right pass phrase", {kRightAnswer}, 0, 1, ""},
        {"wrong pass phrase", {"not-the-pass-phrase\n"}, -68, 1, ""},
        // The library refuses it for its length, says why, and asks again.
        {"three characters, then the right pass phrase", {"abc\n", kRightAnswer}, 0, 2, kLengthReason},
        // Ctrl+D ends the prompt at once, also after a refused entry.
        {"end of input", {"\x04"}, -68, 1, ""},
        {"three characters, then end of input", {"abc\n", "\x04"}, -68, 2, kLengthReason},
        // Refused entries are asked again up to three entries in all: the
        // right pass phrase is never asked for.
        {"three entries too short", {"abc\n", "ab\n", "a\n", kRightAnswer}, -68, 3, kLengthReason},
        // Ctrl+C ends the run as it ends any program, the earlier files kept.
        {"Ctrl+C at the prompt", {"\x03"}, 0, 1, "", SIGINT},
    };
    for (const TerminalCase& row : cases) {
        SCOPED_TRACE(row.name);
        Workspace workspace;
        workspace.configureCa(testCa().certificatePem, testCa().encryptedKeyPem);
        const OutputNames names{workspace.work() / "kelvo_certificate.crt",
                                workspace.work() / "kelvo_certificate_key.pem",
                                kEarlierCertificate,
                                kEarlierKey,
                                "",
                                row.signal};
        writeFile(names.certificate, kEarlierCertificate);
        writeFile(names.key, kEarlierKey);
        ProcessRequest request = workspace.request({"-host", "a"});
        request.keyboard = Keyboard{kPrompt, row.entries};
        request.timeoutSeconds = 60;
        const ProcessResult result = runProcess(request);

        if (row.signal == 0) {
            EXPECT_EQ(result.exitStatus, exitStatusOf(row.exitCode)) << result.describe();
        }
        EXPECT_EQ(judgeFiles(result, names, testCa()), "") << result.describe();
        EXPECT_EQ(countOccurrences(result.terminal, kPrompt), row.prompts) << result.terminal;
        EXPECT_TRUE(result.terminalEchoes) << "the terminal was left without echo";
        std::vector<std::string> typed;
        for (const std::string& entry : row.entries)
            if (entry.size() > 2) typed.push_back(entry.substr(0, entry.find('\n')));
        EXPECT_EQ(leakedSecrets(result, workspace.root(), workspace.inputs(), testCa(), typed),
                  std::vector<std::string>{});
        if (!row.screenAfterFirstPrompt.empty()) {
            const size_t first = result.terminal.find(kPrompt);
            const size_t reason = result.terminal.find(row.screenAfterFirstPrompt);
            const size_t second = result.terminal.find(kPrompt, first + 1);
            EXPECT_TRUE(first < reason && reason < second) << result.terminal;
        }
        if (row.signal != 0) continue;
        if (row.exitCode == 0) {
            EXPECT_EQ(result.err, hostsText({"a"}));
        } else {
            EXPECT_EQ(result.err.rfind(hostsText({"a"}), 0), 0u) << result.err;
            EXPECT_EQ(lastLines(result.err, 1), failureLine(row.exitCode) + "\n");
        }
    }
}

}  // namespace
}  // namespace kelvo::e2e
