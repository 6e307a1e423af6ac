// Runs a program the way a user's shell would, with everything a test needs
// to pin down: arguments, argv[0], standard input or a terminal that types
// on cue, working folder, environment, the user it runs as and the limits
// it meets; collects both output streams, what the terminal showed, and how
// the program ended. One launch may also be interrupted from outside once
// it reaches a moment.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::test {

// A pseudo-terminal, the program's controlling terminal and standard input,
// that types the next entry each time prompt appears on it. "\x03"
// interrupts, "\x04" at the start of a line ends the input.
//
// For the Windows program under Wine the terminal is its console: it is
// standard error too (the console draws the prompt there, and only there
// does it reach the terminal), Enter is "\r" and end of input "\x1a\r" (the
// terminal passes Ctrl+Z on as a key), and the screen is read without the
// console's escape sequences.
struct Keyboard {
    std::string prompt;
    std::vector<std::string> entries;
    bool windowsConsole = false;
};

// Text drawn on a Windows console under Wine as it reads: every escape
// sequence removed, a cursor move forward ("ESC[nC") as n blanks.
std::string withoutConsoleEscapes(const std::string& screen);

// Something done to a run from outside once it reaches a moment: the test
// build's pause point (the marker file appears; the run goes on once it is
// removed) or, with an empty marker, the keyboard's first prompt.
struct Interruption {
    std::filesystem::path marker;
    int signal = 0;            // sent to the program, when not 0
    bool closeOutput = false;  // the reading end of standard output closed
    bool closeError = false;   // the reading end of standard error closed
    // Called with the program's process id at the moment, before the
    // signal: a look from outside while the run waits there.
    std::function<void(int pid)> inspect;
};

struct ProcessRequest {
    std::string program;               // path that is executed
    std::optional<std::string> argv0;  // as the program sees itself; default: program
    std::vector<std::string> args;     // argv[1] ...
    std::string input;                 // standard input, then end of input (no keyboard)
    std::string workingDirectory;      // empty: the caller's
    // Changes to the inherited environment; nullopt removes a variable.
    std::map<std::string, std::optional<std::string>> environment;
    int timeoutSeconds = 120;
    // Started instead of program, which follows its own arguments together
    // with argv0: for the Windows program, Wine and a launcher that hands
    // argv[0] over unchanged.
    std::vector<std::string> launcher;
    // Standard output in text mode, as on Windows: see textModeLines.
    bool textModeOutput = false;
    std::optional<Keyboard> keyboard;
    // When the tests run as root, the program runs as "nobody", for whom
    // folder permissions still count.
    bool unprivileged = false;
    std::optional<Interruption> interruption;
    std::vector<int> closedDescriptors;  // of 0, 1 and 2: closed at the start
    std::vector<int> ignoredSignals;     // ignored at the start, as nohup and a background job leave them
    // Blocked and sent just before exec: each reaches the program pending as
    // it starts, the earliest a signal can come.
    std::vector<int> pendingSignals;
    long addressSpaceLimit = 0;          // bytes; 0: none
    long fileSizeLimit = 0;              // bytes a file may grow to (ulimit -f); 0: none
    long stackLimit = 0;                 // bytes the main thread's stack may grow to (ulimit -s); 0: as inherited
};

struct ProcessResult {
    std::string out;
    std::string err;
    std::string terminal;  // what appeared on the keyboard's terminal (a console's without escapes)
    int exitStatus = -1;   // 0-255 when the process exited, else -1
    int signal = 0;        // the signal that ended it, if one did
    bool timedOut = false;
    bool flooded = false;        // killed for writing more than any run should
    bool terminalEchoes = true;  // after the run: the keyboard's terminal echoes again
    bool interrupted = false;    // the interruption was carried out
    int pid = 0;

    // How it ended, then what it wrote, for failure messages.
    std::string describe() const;
};

// Runs the program to its end. The child starts a session of its own, so
// without a keyboard it has no controlling terminal: a program that asks
// for a pass phrase reads it from standard input and never from the
// terminal running the tests.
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

// Puts the child's signal state back to the defaults a shell gives.
void resetChildSignals();

// Fills result from a waitpid status.
void recordWaitStatus(int status, ProcessResult& result);

}  // namespace detail

}  // namespace kelvo::test
