/*
 * Drives a program on a pseudo-terminal: the constructor forks it, the wait functions and type()
 * play the user, and finish() collects the result. All reading goes through pump(), which appends
 * what the terminal shows to screen_ and the two pipes to result_, so each wait also keeps the
 * program from blocking on full output. A descriptor of -1 means closed, and pid_ is positive only
 * while the program has not been reaped.
 */
#include "terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "files.h"

namespace kelvo::e2e {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

TerminalSession::TerminalSession(const ProcessRequest& request) {
    detail::ExecArguments exec;
    detail::buildExecArguments(request, exec);
    int output[2], error[2];
    // On an early return pid_ stays -1, so started() is false and the destructor has nothing to
    // kill.
    if (pipe2(output, O_CLOEXEC) != 0) return;
    if (pipe2(error, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        return;
    }
    // forkpty makes the terminal the child's controlling terminal and its
    // standard streams; output and error are then moved to the pipes.
    pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
        detail::resetChildSignals();
        umask(022);
        dup2(output[1], STDOUT_FILENO);
        dup2(error[1], STDERR_FILENO);
        if (!request.workingDirectory.empty() && chdir(request.workingDirectory.c_str()) != 0) _exit(126);
        execve(request.program.c_str(), exec.argv.data(), exec.envp.data());
        _exit(127);
    }
    // With the write ends left open here, the pipes would never report end of file.
    close(output[1]);
    close(error[1]);
    if (terminal_ >= 0) fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    output_ = output[0];
    error_ = error[0];
    if (pid_ < 0) {
        closeFd(output_);
        closeFd(error_);
    }
}

TerminalSession::~TerminalSession() {
    // finish() sets pid_ to -1 once it has reaped the program, so a process number that may have
    // been reused is not signalled.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    closeFd(terminal_);
    closeFd(output_);
    closeFd(error_);
}

// One poll and at most one read per stream. Running out of time still returns true; callers keep
// their own deadlines.
bool TerminalSession::pump(std::chrono::milliseconds timeout) {
    pollfd fds[3] = {{terminal_, POLLIN, 0}, {output_, POLLIN, 0}, {error_, POLLIN, 0}};
    if (fds[0].fd < 0 && fds[1].fd < 0 && fds[2].fd < 0) return false;
    if (poll(fds, 3, static_cast<int>(timeout.count())) < 0) return errno == EINTR;
    int* owners[3] = {&terminal_, &output_, &error_};
    std::string* sinks[3] = {&screen_, &result_.out, &result_.err};
    for (int i = 0; i < 3; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char chunk[4096];
        const ssize_t count = read(fds[i].fd, chunk, sizeof chunk);
        if (count > 0) {
            sinks[i]->append(chunk, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            // A terminal whose other side is gone reads as EIO, not as 0.
            closeFd(*owners[i]);
        }
    }
    return true;
}

// The count runs over the whole screen: waiting for a second prompt means count 2, and text
// already read returns true at once.
bool TerminalSession::waitForText(const std::string& text, int count, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (countOccurrences(screen_, text) < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || terminal_ < 0 || !pump(left)) return false;
    }
    return true;
}

bool TerminalSession::waitForEchoOff(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        termios settings{};
        // The master side reports the settings the program made on its side.
        if (terminal_ < 0 || tcgetattr(terminal_, &settings) != 0) return false;
        if ((settings.c_lflag & ECHO) == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // No event announces a change of echo, so the settings are looked at again about every 10
        // ms, while output is still read.
        pump(std::chrono::milliseconds(10));
    }
}

void TerminalSession::type(const std::string& keys) {
    size_t written = 0;
    while (terminal_ >= 0 && written < keys.size()) {
        const ssize_t count = write(terminal_, keys.data() + written, keys.size() - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (errno != EINTR && errno != EAGAIN) {
            break;
        }
    }
}

ProcessResult TerminalSession::finish(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // waitpid does not block here, because a program stuck writing to a full pipe ends only if
    // pump() goes on reading.
    while (pid_ > 0) {
        int status = 0;
        const pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) {
            detail::recordWaitStatus(status, result_);
            pid_ = -1;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            result_.timedOut = true;
            break;
        }
        // Once all streams are closed pump() returns at once; the sleep keeps the loop from
        // spinning.
        if (!pump(std::min(left, std::chrono::milliseconds(100)))) usleep(10000);
    }
    // The program is gone: collect what it left in the pipes and on the
    // terminal, which all report their end at once.
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The time limit covers a descendant that still holds a stream open after the program has
    // ended.
    while ((terminal_ >= 0 || output_ >= 0 || error_ >= 0) && std::chrono::steady_clock::now() < drained)
        pump(std::chrono::milliseconds(50));
    return result_;
}

}  // namespace kelvo::e2e
