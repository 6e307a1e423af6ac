// What the hostile tests and the allocation sweep share: a private copy of
// the program beside a CA settings file, one launch of it (optionally on a
// scripted terminal, optionally without root's privileges), the CA material
// it is configured with, and the checks that every run must pass whatever
// it was fed: a known failure line or a complete certificate and key pair,
// earlier files intact, no temporary file, no secret anywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::hostile {

namespace fs = std::filesystem;

// A terminal that types the next entry each time prompt appears on it.
// "\x03" interrupts, "\x04" at the start of a line ends the input.
struct Keyboard {
    std::string prompt;
    std::vector<std::string> entries;
};

// Something done to a run from outside once it reaches a moment: the test
// build's pause point (the file marker appears; the run goes on once it is
// removed) or, with an empty marker, the keyboard's first prompt.
struct Interruption {
    fs::path marker;
    int signal = 0;        // sent to the program, when not 0
    bool closeOutput = false;  // the reading end of standard output closed
    bool closeError = false;   // the reading end of standard error closed
};

struct Launch {
    fs::path program;
    std::vector<std::string> args;
    fs::path directory;                    // working directory
    std::vector<std::string> environment;  // "NAME=value", added to ours
    // Without a keyboard, standard input is empty and there is no terminal.
    std::optional<Keyboard> keyboard;
    // When the tests run as root, the program runs as "nobody", for whom
    // directory permissions still count.
    bool unprivileged = false;
    int timeoutSeconds = 300;
    std::optional<Interruption> interruption;
    std::vector<int> closedDescriptors;  // of 0, 1 and 2: closed at the start
    long addressSpaceLimit = 0;          // bytes; 0: none
};

struct Outcome {
    int exitStatus = -1;  // 0-255 when the program exited
    int signal = 0;       // set when a signal ended it
    bool timedOut = false;
    std::string out;
    std::string err;
    std::string terminal;  // what appeared on the keyboard's terminal
    bool terminalEchoes = true;  // after the run: the keyboard's terminal echoes again
    bool interrupted = false;    // the interruption was carried out
    int pid = 0;
    std::string describe() const;
};

Outcome launch(const Launch& launch);

// The exit status of a negative result code.
inline int statusOf(int code) { return code & 0xff; }

// Whether the run ends with the failure line of a code with its exit status.
bool endsWithFailureLine(const Outcome& run);

// Every pipeline failure code the program can return.
const std::vector<int>& returnedFailureCodes();

// A private directory holding a copy of program under its own name, so
// that it reads the CA settings file placed beside it. Removed on leaving
// scope unless KELVO_KEEP_SANDBOX is set.
class Sandbox {
public:
    explicit Sandbox(const fs::path& program);
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    ~Sandbox();

    const fs::path& root() const { return root_; }
    fs::path program() const { return root_ / "kelvo_certificates"; }
    fs::path settingsFile() const { return root_ / "kelvo_certificates.conf"; }
    fs::path outputs() const { return root_ / "out"; }
    // The files there that the program reads and may hold secrets.
    std::vector<fs::path> inputs() const { return {program(), settingsFile()}; }
    void writeSettings(const std::string& text) const;
    // Opens the tree to other users, for unprivileged launches.
    void shareWithEveryone() const;

private:
    fs::path root_;
};

// PEM texts of the test CA and of the wrong material the hostile cases use.
struct CaMaterial {
    std::string certificatePem;
    std::string keyPem;           // PKCS #8
    std::string encryptedKeyPem;  // encrypted PKCS #8, kCaPassPhrase
    // Encrypted in the traditional form (one key derivation step, so few
    // allocations for the sweep to go through), kCaPassPhrase.
    std::string traditionalEncryptedKeyPem;
    std::string otherRsaKeyPem;   // another RSA pair
    std::string ecKeyPem;         // another key type
    std::string requestPem;       // a PEM block of the wrong kind
    std::string keyDer;           // the CA key's bytes, to look for leaks
};
inline constexpr const char* kCaPassPhrase = "hostile-ca-phrase-7Qz";
const CaMaterial& caMaterial();

std::string base64(const std::string& bytes);  // one line, with padding
std::string settingsText(const std::string& certificatePem, const std::string& keyPem);

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& text);

// The base64 lines of a PEM block without its first one, which holds
// structure that every key of the kind shares.
std::string pemBody(const std::string& pem);

// The last count lines of text, each with its line feed.
std::string lastLines(const std::string& text, size_t count);

// Earlier files at the output names, so that a run can be seen to keep or
// replace them whole.
inline constexpr const char* kEarlierCertificate = "earlier certificate\n";
inline constexpr const char* kEarlierKey = "earlier key\n";

// A run's verdict as text, empty when it passes; the checks every run of
// the program must pass. Success: both files complete, the key owner-only
// and belonging to the certificate, which the CA signed. Failure: the
// status is a known code whose failure line ends standard error, the files
// at both names hold what they held before (nothing, when absent).
struct OutputNames {
    fs::path certificate;
    fs::path key;
    std::optional<std::string> certificateBefore;
    std::optional<std::string> keyBefore;
    std::string keyPassPhrase;  // the -passwd given, if any
    int interruptedBy = 0;      // the signal the run is expected to end by
};
std::string judgeFiles(const Outcome& run, const OutputNames& names);

// Temporary files of the program below directory.
std::vector<fs::path> leftoverTemporaries(const fs::path& directory);

// Sanitizer reports in standard error.
bool hasSanitizerReport(const Outcome& run);

// Secrets (the CA key in any of its encodings, pass phrases) found in the
// run's output or in any file below directory other than those allowed.
std::vector<std::string> leakedSecrets(const Outcome& run, const fs::path& directory,
                                       const std::vector<fs::path>& allowed,
                                       const std::vector<std::string>& passPhrases);

}  // namespace kelvo::hostile
