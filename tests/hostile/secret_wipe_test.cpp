// Every buffer that held a secret is wiped before the heap gets it back:
// the real program runs with freed_memory.cpp preloaded, which records what
// each block the crypto library's memory hooks see holds as it is freed,
// and the records are searched for the secrets of the run: the CA key in
// each of its encodings, the pass phrases typed or given, and the issued
// key. Blocks of the secure heap never reach the hooks (the library wipes
// each of them on any free); a secret too large for the secure heap, such
// as a settings file with a huge key, falls back to the ordinary heap and
// must be wiped there all the same.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hostile/harness.h"

namespace kelvo::hostile {
namespace {

// The secure heap's size in the program; a block this large cannot be in it.
constexpr size_t kSecureHeapSize = 64 * 1024;

struct FreedBlock {
    char kind;  // 'F' freed, 'R' left by a reallocation, 'Z' large and all zeros
    size_t size;
    std::string file;  // the source file and line that freed it
    int line = 0;
    std::string bytes;  // for 'F' and 'R'

    // Freed by the program's own code, not inside the library.
    bool byProgram() const { return file.rfind(KELVO_SOURCE_DIR, 0) == 0; }
};

struct FreedMemory {
    bool installed = false;  // the hooks were in place before the library allocated
    bool exited = false;     // the process exited normally: the record is complete
    std::vector<FreedBlock> blocks;
};

FreedMemory readFreedMemory(const fs::path& file) {
    const std::string text = readFile(file);
    FreedMemory memory;
    for (size_t at = 0; at + 1 + sizeof(uint64_t) <= text.size();) {
        const char kind = text[at];
        uint64_t size = 0;
        std::memcpy(&size, text.data() + at + 1, sizeof size);
        at += 1 + sizeof size;
        if (kind == 'I') memory.installed = true;
        if (kind == 'E') memory.exited = true;
        if (kind != 'F' && kind != 'R' && kind != 'Z') continue;
        FreedBlock block{kind, static_cast<size_t>(size), {}, 0, {}};
        uint64_t fileLength = 0;
        std::memcpy(&fileLength, text.data() + at, sizeof fileLength);
        at += sizeof fileLength;
        block.file = text.substr(at, fileLength);
        at += fileLength;
        int32_t line = 0;
        std::memcpy(&line, text.data() + at, sizeof line);
        block.line = line;
        at += sizeof line;
        if (kind != 'Z') {
            block.bytes = text.substr(at, block.size);
            at += block.size;
        }
        memory.blocks.push_back(std::move(block));
    }
    return memory;
}

// The secrets, by length, for a search at every offset of a block.
class SecretIndex {
public:
    explicit SecretIndex(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
        for (const std::string& piece : pieces_)
            if (!piece.empty()) byLength_[piece.size()].insert(piece);
    }

    // The first secret piece in bytes; empty when it holds none.
    std::string_view firstIn(std::string_view bytes) const {
        for (const auto& [length, pieces] : byLength_)
            for (size_t at = 0; at + length <= bytes.size(); ++at)
                if (pieces.count(bytes.substr(at, length)) != 0) return bytes.substr(at, length);
        return {};
    }

private:
    std::vector<std::string> pieces_;
    std::unordered_map<size_t, std::unordered_set<std::string_view>> byLength_;
};

struct WipeCase {
    const char* what;
    std::string settings;       // the CA settings file
    std::string typed;          // standard input: the CA key's pass phrase
    std::string keyPassPhrase;  // -passwd
    bool issues;                // false: the run ends with a failure line
};

// Comment lines, more than the secure heap holds, a multiple of three long:
// before a PEM block, the base64 of the block after them is the same as
// without them.
std::string longComment(const char* mark) {
    std::string comment;
    while (comment.size() < kSecureHeapSize + 1024) comment += mark + std::string(61, 'c') + "\n";
    comment.resize(comment.size() / 3 * 3 - 1);
    return comment + "\n";
}

// The CA key's value as a settings file holds it.
std::string keyValueIn(const std::string& settings) {
    const std::string name = "ca_private_key = ";
    const size_t start = settings.find(name) + name.size();
    return settings.substr(start, settings.find('\n', start) - start);
}

TEST(SecretWipe, EveryBlockThatHeldASecretIsWipedBeforeItIsFreed) {
    const CaMaterial& ca = caMaterial();
    const std::string caPhrase = std::string(kCaPassPhrase) + "\n";
    const WipeCase cases[] = {
        {"plain CA key, unprotected key", settingsText(ca.certificatePem, ca.keyPem), "", "", true},
        {"encrypted CA key typed, protected key", settingsText(ca.certificatePem, ca.encryptedKeyPem), caPhrase,
         "wipe-test key phrase", true},
        {"encrypted traditional CA key, wrong pass phrase typed",
         settingsText(ca.certificatePem, ca.encryptedTraditionalKeyPem), "not-the-CA-pass-phrase\n", "", false},
        // The settings file's text falls back to the ordinary heap.
        {"settings file larger than the secure heap",
         longComment("#") + settingsText(ca.certificatePem, ca.keyPem), "", "", true},
        // So do the key's value and its decoded text.
        {"CA key larger than the secure heap", settingsText(ca.certificatePem, longComment("") + ca.keyPem), "",
         "", false},
    };
    for (const WipeCase& row : cases) {
        SCOPED_TRACE(row.what);
        Sandbox sandbox(ProgramUnderTest{KELVO_PROGRAM, {}});
        sandbox.writeSettings(row.settings);
        std::vector<std::string> args = {"-host", "wipe.example"};
        if (!row.keyPassPhrase.empty()) args.insert(args.end(), {"-passwd", row.keyPassPhrase});
        ProcessRequest request = runIn(sandbox, args);
        request.input = row.typed;
        const fs::path recordFile = sandbox.root() / "freed-memory";
        request.environment["LD_PRELOAD"] = KELVO_FREED_MEMORY;
        request.environment["KELVO_FREED_MEMORY_FILE"] = recordFile.string();
        const ProcessResult run = runProcess(request);
        if (row.issues) {
            ASSERT_EQ(run.exitStatus, 0) << run.describe();
        } else {
            EXPECT_TRUE(endsWithFailureLine(run)) << run.describe();
        }

        // The text of the key's value and the pass phrases reach the
        // library as nothing it keeps: no block may hold them. The
        // library's decoders leave the key's PEM and DER text in blocks they
        // free as they are, which only the secure heap could have kept; every
        // block the program frees itself holds no secret in any form.
        const std::vector<std::string> phrases = {row.keyPassPhrase, row.typed.substr(0, row.typed.find('\n'))};
        std::vector<std::string> anywhere = secretWindows(keyValueIn(row.settings));
        anywhere.insert(anywhere.end(), phrases.begin(), phrases.end());
        std::vector<std::string> inTheProgram = secretPieces(ca, phrases);
        inTheProgram.insert(inTheProgram.end(), anywhere.begin(), anywhere.end());
        if (row.issues) {
            const std::vector<std::string> issued =
                privateKeyPieces(readFile(sandbox.work() / kDefaultKeyFile), row.keyPassPhrase);
            inTheProgram.insert(inTheProgram.end(), issued.begin(), issued.end());
        }
        const SecretIndex anywhereIndex(std::move(anywhere));
        const SecretIndex programIndex(std::move(inTheProgram));

        const FreedMemory memory = readFreedMemory(recordFile);
        ASSERT_TRUE(memory.installed) << "the memory hooks were not installed first";
        EXPECT_TRUE(memory.exited) << "the record stops before the end of the run";
        EXPECT_FALSE(memory.blocks.empty()) << "the hooks saw no block freed";
        size_t largeBlocksOfTheProgram = 0;
        for (const FreedBlock& block : memory.blocks) {
            if (block.byProgram() && block.size >= kSecureHeapSize) ++largeBlocksOfTheProgram;
            const std::string_view secret = (block.byProgram() ? programIndex : anywhereIndex).firstIn(block.bytes);
            EXPECT_TRUE(secret.empty()) << (block.kind == 'R' ? "a reallocation at " : "freed at ") << block.file
                                        << ":" << block.line << ": a block of " << block.size
                                        << " bytes that holds " << ::testing::PrintToString(std::string(secret));
        }
        if (row.settings.size() > kSecureHeapSize) {
            EXPECT_GT(largeBlocksOfTheProgram, 0u) << "no secret fell back to the ordinary heap";
        }
    }
}

}  // namespace
}  // namespace kelvo::hostile
