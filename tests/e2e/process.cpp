/*
 * Runs a child program over three pipes, feeding its standard input and gathering both outputs in
 * one poll loop, so that neither side can block the other for good. The arguments and environment
 * are laid out before the fork, the child sets up its descriptors and calls execve, and the parent
 * reads until both outputs close or the time is up before it collects the wait status. The detail
 * functions also serve the terminal session, which does its own fork.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>

extern char** environ;

namespace kelvo::e2e {

// The order matters: a run stopped for time or flooding was sent SIGKILL, so testing signal first
// would hide the cause. A run that never started gives "exit status -1", with the reason in err.
std::string ProcessResult::describe() const {
    if (timedOut) return "timed out and was killed";
    if (flooded) return "killed for flooding its output";
    if (signal != 0) return "killed by signal " + std::to_string(signal);
    return "exit status " + std::to_string(exitStatus);
}

namespace detail {

void buildExecArguments(const ProcessRequest& request, ExecArguments& exec) {
    if (!request.launcher.empty()) {
        exec.argvText = request.launcher;
        exec.argvText.push_back(request.program);
    }
    exec.argvText.push_back(request.argv0.value_or(request.program));
    exec.argvText.insert(exec.argvText.end(), request.args.begin(), request.args.end());

    // Inherited variables named in the request are dropped first, so a new value does not stand
    // beside the old one, and nullopt simply adds nothing back.
    std::set<std::string> replaced;
    for (const auto& [name, value] : request.environment) replaced.insert(name);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (replaced.count(text.substr(0, text.find('='))) == 0) exec.envText.push_back(text);
    }
    for (const auto& [name, value] : request.environment)
        if (value) exec.envText.push_back(name + "=" + *value);

    // Pointers are taken only once both text vectors are complete, since a push_back can move the
    // strings and leave data() dangling. With launcher {w, l}, program p, argv0 a and args {x},
    // argv is w l p a x.
    for (std::string& text : exec.argvText) exec.argv.push_back(text.data());
    exec.argv.push_back(nullptr);
    for (std::string& text : exec.envText) exec.envp.push_back(text.data());
    exec.envp.push_back(nullptr);
}

// "a\r\nb" becomes "a\nb"; a bare \n or \r returns the whole original text behind the marker,
// dropping what was converted so far.
std::string textModeLines(const std::string& text) {
    std::string lines;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
            lines += '\n';
            ++at;
        } else if (text[at] == '\r' || text[at] == '\n') {
            return "(not in text mode) " + text;
        } else {
            lines += text[at];
        }
    }
    return lines;
}

void resetChildSignals() {
    // An ignored signal and the signal mask both survive execve, and runProcess ignores SIGPIPE in
    // the parent.
    std::signal(SIGPIPE, SIG_DFL);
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
constexpr size_t kOutputLimit = 8 << 20;

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps spare pipe ends out of the child; holding the write end of its own
        // input, it would never see end of input. The dup2 copies do not carry the flag.
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() { closeBoth(); }
    static void closeEnd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    void closeBoth() {
        closeEnd(read);
        closeEnd(write);
    }
};

}  // namespace

ProcessResult runProcess(const ProcessRequest& request) {
    ProcessResult result;
    detail::ExecArguments exec;
    detail::buildExecArguments(request, exec);

    // A child that exits without reading its input must not kill the tests.
    static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;

    Pipe input, output, error;
    if (input.read < 0 || output.read < 0 || error.read < 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        result.err = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        detail::resetChildSignals();
        setsid();
        umask(022);
        dup2(input.read, STDIN_FILENO);
        dup2(output.write, STDOUT_FILENO);
        dup2(error.write, STDERR_FILENO);
        if (!request.workingDirectory.empty() && chdir(request.workingDirectory.c_str()) != 0) _exit(126);
        const std::string& executable = request.launcher.empty() ? request.program : request.launcher.front();
        execve(executable.c_str(), exec.argv.data(), exec.envp.data());
        _exit(127);
    }
    Pipe::closeEnd(input.read);
    // While the parent held these write ends open, reads would never report end of file and the
    // loop would run to its deadline.
    Pipe::closeEnd(output.write);
    Pipe::closeEnd(error.write);
    // A blocking write of long input could wait on a child that itself waits for its output to be
    // read.
    fcntl(input.write, F_SETFL, O_NONBLOCK);
    if (request.input.empty()) Pipe::closeEnd(input.write);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(request.timeoutSeconds);
    size_t written = 0;
    while (output.read >= 0 || error.read >= 0) {
        pollfd fds[3] = {{output.read, POLLIN, 0}, {error.read, POLLIN, 0}, {input.write, POLLOUT, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char chunk[4096];
            const ssize_t count = read(fds[i].fd, chunk, sizeof chunk);
            if (count > 0) {
                std::string& sink = i == 0 ? result.out : result.err;
                sink.append(chunk, static_cast<size_t>(count));
                // The loop reads on after the kill until the pipes close; the flag keeps the kill
                // from being sent twice.
                if (sink.size() > kOutputLimit && !result.flooded) {
                    kill(pid, SIGKILL);
                    result.flooded = true;
                }
            } else if (count == 0 || errno != EINTR) {
                Pipe::closeEnd(i == 0 ? output.read : error.read);
            }
        }
        // Any event counts, also an error: a child that closed its input makes write fail with
        // EPIPE, which closes this end.
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t count =
                write(input.write, request.input.data() + written, request.input.size() - written);
            if (count > 0) written += static_cast<size_t>(count);
            if (written == request.input.size() || (count < 0 && errno != EAGAIN && errno != EINTR))
                Pipe::closeEnd(input.write);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    detail::recordWaitStatus(status, result);
    // Converted only now, because a read may split a CRLF between two chunks.
    if (request.textModeOutput) result.out = detail::textModeLines(result.out);
    return result;
}

}  // namespace kelvo::e2e
