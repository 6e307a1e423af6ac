// The pass-phrase prompt of an encrypted CA key as a user at a terminal
// meets it: the program runs on a pseudo-terminal, which is where the prompt
// appears and where the answer is typed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "console_text.h"
#include "terminal_session.h"
#include "test_ca.h"
#include "workspace.h"

namespace kelvo::e2e {
namespace {

using std::chrono::seconds;

constexpr const char* kPrompt = "Enter pass phrase:";
constexpr seconds kPatience(30);
const std::string kRightAnswer = std::string(kCaPassPhrase) + "\n";

TEST(PassPhraseTerminal, PlainCaKeyAsksNothing) {
    Workspace workspace;
    TerminalSession session(workspace.request({"-host", "a"}));
    ASSERT_TRUE(session.started());
    const ProcessResult result = session.finish(kPatience);
    EXPECT_EQ(result.exitStatus, 0) << result.describe() << "\n" << result.err;
    EXPECT_EQ(session.screen(), "");
    EXPECT_EQ(result.err, hostsText({"a"}));
}

struct Keystroke {
    int promptsBefore;  // type once the prompt has been shown this often
    std::string keys;
};

struct TerminalCase {
    const char* name;
    std::vector<Keystroke> keystrokes;
    int exitCode;
    int prompts;
    std::string screenAfterFirstPrompt;  // shown between the first and the second prompt
};

TEST(PassPhraseTerminal, EncryptedCaKeyIsUnlockedAtThePrompt) {
    const TerminalCase cases[] = {
        {"right pass phrase", {{1, kRightAnswer}}, 0, 1, ""},
        {"wrong pass phrase", {{1, "not-the-pass-phrase\n"}}, -68, 1, ""},
        // The library refuses it for its length, says why, and asks again.
        {"three characters, then the right pass phrase",
         {{1, "abc\n"}, {2, kRightAnswer}},
         0,
         2,
         "You must type in 4 to 1023 characters"},
        // Ctrl+D ends the prompt at once, also after a refused entry.
        {"end of input", {{1, "\x04"}}, -68, 1, ""},
        {"three characters, then end of input",
         {{1, "abc\n"}, {2, "\x04"}},
         -68,
         2,
         "You must type in 4 to 1023 characters"},
        // Refused entries are asked again up to three entries in all.
        {"three entries too short",
         {{1, "abc\n"}, {2, "ab\n"}, {3, "a\n"}},
         -68,
         3,
         "You must type in 4 to 1023 characters"},
    };
    for (const TerminalCase& row : cases) {
        SCOPED_TRACE(row.name);
        Workspace workspace;
        workspace.configureCa(testCa().certificatePem, testCa().encryptedKeyPem);
        TerminalSession session(workspace.request({"-host", "a"}));
        ASSERT_TRUE(session.started());
        for (const Keystroke& keystroke : row.keystrokes) {
            ASSERT_TRUE(session.waitForText(kPrompt, keystroke.promptsBefore, kPatience))
                << "terminal so far:\n"
                << session.screen();
            ASSERT_TRUE(session.waitForEchoOff(kPatience)) << "the entry would be shown";
            session.type(keystroke.keys);
        }
        const ProcessResult result = session.finish(kPatience);

        EXPECT_EQ(result.exitStatus, exitStatusOf(row.exitCode)) << result.describe() << "\n" << result.err;
        EXPECT_EQ(countOccurrences(session.screen(), kPrompt), row.prompts) << session.screen();
        for (const Keystroke& keystroke : row.keystrokes) {
            const std::string entry = keystroke.keys.substr(0, keystroke.keys.find('\n'));
            if (entry.size() > 1) {
                EXPECT_EQ(session.screen().find(entry), std::string::npos) << "echoed: " << entry;
            }
        }
        if (!row.screenAfterFirstPrompt.empty()) {
            const size_t first = session.screen().find(kPrompt);
            const size_t reason = session.screen().find(row.screenAfterFirstPrompt);
            const size_t second = session.screen().find(kPrompt, first + 1);
            EXPECT_TRUE(first < reason && reason < second) << session.screen();
        }
        if (row.exitCode == 0) {
            EXPECT_EQ(result.err, hostsText({"a"}));
        } else {
            EXPECT_EQ(result.err.rfind(hostsText({"a"}), 0), 0u) << result.err;
            const std::string last = "error load private key  (-68)\n";
            EXPECT_TRUE(result.err.size() >= last.size() &&
                        result.err.compare(result.err.size() - last.size(), last.size(), last) == 0)
                << result.err;
        }
    }
}

}  // namespace
}  // namespace kelvo::e2e
