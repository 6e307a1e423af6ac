// Runs a program the way a user's shell would, with everything a test needs
// to pin down: arguments, argv[0], standard input, working directory and
// environment; collects both output streams and the exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::e2e {

struct ProcessRequest {
    std::string program;               // path that is executed
    std::optional<std::string> argv0;  // as the program sees itself; default: program
    std::vector<std::string> args;     // argv[1] ...
    std::string input;                 // standard input, then end of input
    std::string workingDirectory;      // empty: the caller's
    // Changes to the inherited environment; nullopt removes a variable.
    std::map<std::string, std::optional<std::string>> environment;
    int timeoutSeconds = 120;
    // Started instead of program, which follows its own arguments together
    // with argv0: for the Windows program, Wine and a launcher that hands
    // argv[0] over unchanged.
    std::vector<std::string> launcher;
    // Standard output in text mode, as on Windows: out then holds it with
    // every CRLF as LF; when some line ends otherwise, it holds the text as
    // it came behind a marker, so that no comparison with the expected text
    // passes.
    bool textModeOutput = false;
};

struct ProcessResult {
    std::string out;
    std::string err;
    int exitStatus = -1;  // 0-255 when the process exited, else -1
    int signal = 0;       // the signal that ended it, if one did
    bool timedOut = false;
    bool flooded = false;  // killed for writing more than any run should

    // "exit status 190", "killed by signal 9", ... for failure messages.
    std::string describe() const;
};

// Runs the program to its end. The child starts a session of its own, so it
// has no controlling terminal: a program that asks for a pass phrase reads
// it from standard input and never from the terminal running the tests.
ProcessResult runProcess(const ProcessRequest& request);

// The exit status a POSIX shell reports for a C result code.
inline int exitStatusOf(int code) { return code & 0xff; }

namespace detail {

// argv and envp for exec, kept alive together.
struct ExecArguments {
    std::vector<std::string> argvText;
    std::vector<std::string> envText;
    std::vector<char*> argv;
    std::vector<char*> envp;
};
void buildExecArguments(const ProcessRequest& request, ExecArguments& exec);

// The lines of text-mode output with LF line ends, or the text behind the
// marker "(not in text mode) " when a line ends other than in CRLF.
std::string textModeLines(const std::string& text);

// Puts the child's signal state back to the defaults a shell gives.
void resetChildSignals();

// Fills result from a waitpid status.
void recordWaitStatus(int status, ProcessResult& result);

}  // namespace detail

}  // namespace kelvo::e2e
