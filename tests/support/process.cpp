#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/files.h"

extern char** environ;

namespace kelvo::test {

std::string ProcessResult::describe() const {
    std::ostringstream text;
    if (timedOut) text << "timed out and was killed; ";
    if (flooded) text << "killed for flooding its output; ";
    if (signal != 0) text << "killed by signal " << signal << "; ";
    text << "exit status " << exitStatus << "\n--- stdout\n" << out << "--- stderr\n" << err;
    if (!terminal.empty()) text << "--- terminal\n" << terminal;
    return text.str();
}

namespace detail {

void buildExecArguments(const ProcessRequest& request, ExecArguments& exec) {
    if (!request.launcher.empty()) {
        exec.argvText = request.launcher;
        exec.argvText.push_back(request.program);
    }
    exec.argvText.push_back(request.argv0.value_or(request.program));
    exec.argvText.insert(exec.argvText.end(), request.args.begin(), request.args.end());

    std::set<std::string> replaced;
    for (const auto& [name, value] : request.environment) replaced.insert(name);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (replaced.count(text.substr(0, text.find('='))) == 0) exec.envText.push_back(text);
    }
    for (const auto& [name, value] : request.environment)
        if (value) exec.envText.push_back(name + "=" + *value);

    for (std::string& text : exec.argvText) exec.argv.push_back(text.data());
    exec.argv.push_back(nullptr);
    for (std::string& text : exec.envText) exec.envp.push_back(text.data());
    exec.envp.push_back(nullptr);
}

void resetChildSignals() {
    // Only an ignored signal outlives exec: a test run started in the
    // background (SIGINT and SIGQUIT ignored) must not pass that on.
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) std::signal(signalNumber, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

void recordWaitStatus(int status, ProcessResult& result) {
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

}  // namespace detail

namespace {

// A program stuck in a loop that prints must not exhaust the tests' memory.
constexpr size_t kOutputLimit = 64 << 20;

void require(bool condition, const std::string& what) {
    if (!condition) throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Account {
    uid_t uid;
    gid_t gid;
};

Account nobody() {
    const passwd* entry = getpwnam("nobody");
    require(entry != nullptr, "no user nobody");
    return {entry->pw_uid, entry->pw_gid};
}

struct ChildEnds {
    int input;  // the terminal or the input pipe's reading end
    int output;
    int error;
    const char* terminalName;  // opened as the controlling terminal, when set
    bool errorOnTerminal;      // standard error goes to that terminal too
};

// Runs in the forked child up to exec; only async-signal-safe calls.
[[noreturn]] void startChild(const ProcessRequest& request, const ChildEnds& ends, const Account* account,
                             const char* executable, char* const* argv, char* const* envp) {
    detail::resetChildSignals();
    setsid();  // no controlling terminal, unless the keyboard's becomes it
    const int input = ends.terminalName != nullptr ? open(ends.terminalName, O_RDWR) : ends.input;
    if (input < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(ends.output, STDOUT_FILENO) < 0 ||
        dup2(ends.errorOnTerminal ? input : ends.error, STDERR_FILENO) < 0)
        _exit(125);
    umask(022);
    for (const int fd : request.closedDescriptors) close(fd);
    for (const int signalNumber : request.ignoredSignals) std::signal(signalNumber, SIG_IGN);
    for (const auto& [resource, bytes] : {std::pair{RLIMIT_AS, request.addressSpaceLimit},
                                          std::pair{RLIMIT_FSIZE, request.fileSizeLimit},
                                          std::pair{RLIMIT_STACK, request.stackLimit}}) {
        const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
        if (bytes > 0 && setrlimit(resource, &limit) != 0) _exit(123);
    }
    if (!request.workingDirectory.empty() && chdir(request.workingDirectory.c_str()) != 0) _exit(126);
    if (account != nullptr &&
        (setgroups(0, nullptr) != 0 || setgid(account->gid) != 0 || setuid(account->uid) != 0))
        _exit(124);
    sigset_t pending;
    sigemptyset(&pending);
    for (const int signalNumber : request.pendingSignals) sigaddset(&pending, signalNumber);
    sigprocmask(SIG_BLOCK, &pending, nullptr);
    for (const int signalNumber : request.pendingSignals) kill(getpid(), signalNumber);
    execve(executable, argv, envp);
    _exit(127);
}

// Waits, for a short while, until the terminal no longer echoes, so that
// typed secrets are never shown even when the prompt came before the change.
void awaitNoEcho(int terminal) {
    termios settings{};
    for (int tries = 0; tries < 200; ++tries) {
        if (tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string withoutConsoleEscapes(const std::string& screen) {
    std::string text;
    for (size_t at = 0; at < screen.size(); ++at) {
        if (screen[at] != '\x1b' || at + 1 == screen.size()) {
            text += screen[at];
            continue;
        }
        if (screen[at + 1] == ']') {  // operating-system command, up to BEL or ESC backslash
            const size_t end = screen.find_first_of("\a\x1b", at + 2);
            at = end == std::string::npos ? screen.size() : end + (screen[end] == '\x1b' ? 1 : 0);
            continue;
        }
        if (screen[at + 1] != '[') {  // a two-character sequence
            ++at;
            continue;
        }
        size_t end = at + 2;
        while (end < screen.size() && !std::isalpha(static_cast<unsigned char>(screen[end]))) ++end;
        if (end == screen.size()) break;  // cut off: the rest comes later
        if (screen[end] == 'C') text.append(static_cast<size_t>(std::max(1, std::atoi(&screen[at + 2]))), ' ');
        at = end;
    }
    return text;
}

ProcessResult runProcess(const ProcessRequest& request) {
    detail::ExecArguments exec;
    detail::buildExecArguments(request, exec);
    const std::string& executable = request.launcher.empty() ? request.program : request.launcher.front();

    // A child that exits without reading its input must not kill the tests.
    static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;

    std::optional<Account> account;
    if (request.unprivileged && geteuid() == 0) account = nobody();

    Descriptor terminal;
    std::string terminalName;
    if (request.keyboard) {
        terminal.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        require(terminal.get() >= 0 && grantpt(terminal.get()) == 0 && unlockpt(terminal.get()) == 0,
                "pseudo-terminal");
        terminalName = ptsname(terminal.get());
        if (request.keyboard->windowsConsole) {
            // On a Windows console Ctrl+Z is a key like any other, not the
            // terminal's suspend character.
            termios settings{};
            require(tcgetattr(terminal.get(), &settings) == 0, "terminal settings");
            settings.c_cc[VSUSP] = _POSIX_VDISABLE;
            require(tcsetattr(terminal.get(), TCSANOW, &settings) == 0, "terminal settings");
        }
    }
    int inPipe[2], outPipe[2], errPipe[2];
    require(pipe2(inPipe, O_CLOEXEC) == 0 && pipe2(outPipe, O_CLOEXEC) == 0 && pipe2(errPipe, O_CLOEXEC) == 0,
            "pipe");
    Descriptor inRead(inPipe[0]), inWrite(inPipe[1]), outRead(outPipe[0]), outWrite(outPipe[1]),
        errRead(errPipe[0]), errWrite(errPipe[1]);

    const pid_t child = fork();
    require(child >= 0, "fork");
    if (child == 0)
        startChild(request, {inRead.get(), outWrite.get(), errWrite.get(),
                             request.keyboard ? terminalName.c_str() : nullptr,
                             request.keyboard && request.keyboard->windowsConsole},
                   account ? &*account : nullptr, executable.c_str(), exec.argv.data(), exec.envp.data());
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    if (request.input.empty() || request.keyboard) inWrite.reset();

    ProcessResult run;
    run.pid = child;
    const auto screen = [&] {
        return request.keyboard && request.keyboard->windowsConsole ? withoutConsoleEscapes(run.terminal)
                                                                    : run.terminal;
    };
    size_t typed = 0, written = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds);
    Descriptor* sources[3] = {&outRead, &errRead, &terminal};
    std::string* sinks[3] = {&run.out, &run.err, &run.terminal};
    // Standard output and error close when the program ends; the terminal
    // is read as long as they are open.
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            run.timedOut = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd fds[4];
        for (int i = 0; i < 3; ++i) fds[i] = {sources[i]->get(), POLLIN, 0};
        fds[3] = {inWrite.get(), POLLOUT, 0};
        if (poll(fds, 4, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 3; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t count = read(fds[i].fd, chunk, sizeof chunk);
            if (count > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(count));
                if (sinks[i]->size() > kOutputLimit && !run.flooded) {
                    kill(child, SIGKILL);
                    run.flooded = true;
                }
            } else if (i < 2 && (count == 0 || errno != EINTR)) {
                // A terminal whose other side is gone reads as EIO: it stays
                // open until the program's streams close.
                sources[i]->reset();
            }
        }
        if (fds[3].fd >= 0 && fds[3].revents != 0) {
            const ssize_t count =
                write(inWrite.get(), request.input.data() + written, request.input.size() - written);
            if (count > 0) written += static_cast<size_t>(count);
            if (written == request.input.size() || (count < 0 && errno != EAGAIN && errno != EINTR))
                inWrite.reset();
        }
        if (request.interruption && !run.interrupted) {
            const Interruption& what = *request.interruption;
            std::error_code error;
            const bool reached = what.marker.empty()
                                     ? request.keyboard && countOccurrences(screen(), request.keyboard->prompt) > 0
                                     : fs::exists(what.marker, error);
            if (reached) {
                if (what.marker.empty()) awaitNoEcho(terminal.get());
                if (what.inspect) what.inspect(child);
                if (what.closeOutput) outRead.reset();
                if (what.closeError) errRead.reset();
                if (what.signal != 0) kill(child, what.signal);
                if (!what.marker.empty()) fs::remove(what.marker, error);
                run.interrupted = true;
            }
        }
        if (request.keyboard && typed < request.keyboard->entries.size() &&
            static_cast<size_t>(countOccurrences(screen(), request.keyboard->prompt)) > typed) {
            const std::string& entry = request.keyboard->entries[typed++];
            awaitNoEcho(terminal.get());
            require(write(terminal.get(), entry.data(), entry.size()) == static_cast<ssize_t>(entry.size()),
                    "typing");
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (terminal.get() >= 0) {
        termios settings{};
        run.terminalEchoes = tcgetattr(terminal.get(), &settings) == 0 && (settings.c_lflag & ECHO) != 0;
        fcntl(terminal.get(), F_SETFL, O_NONBLOCK);
        char chunk[4096];
        ssize_t count;
        while ((count = read(terminal.get(), chunk, sizeof chunk)) > 0)
            run.terminal.append(chunk, static_cast<size_t>(count));
        run.terminal = screen();
    }
    detail::recordWaitStatus(status, run);
    if (request.textModeOutput) run.out = textModeLines(run.out);
    return run;
}

}  // namespace kelvo::test
