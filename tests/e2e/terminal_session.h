// A program run on a pseudo-terminal of its own, as if a user sat at it:
// the terminal is its controlling terminal and standard input, while standard
// output and standard error still go to pipes so that each can be checked
// apart from what appears on the terminal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "process.h"

namespace kelvo::e2e {

class TerminalSession {
public:
    explicit TerminalSession(const ProcessRequest& request);
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
    ~TerminalSession();  // kills the program if it still runs

    bool started() const { return pid_ > 0; }

    // Waits until the terminal has shown text at least count times in all;
    // false when the program ended or the time ran out first.
    bool waitForText(const std::string& text, int count, std::chrono::seconds timeout);

    // Waits until the program has switched the terminal's echo off, as it
    // does to read a secret: the library writes its prompt first and only
    // then turns echo off, so keys typed in between would be shown.
    bool waitForEchoOff(std::chrono::seconds timeout);

    // Types on the terminal's keyboard.
    void type(const std::string& keys);

    // Waits for the program to end and collects what is left of its output.
    ProcessResult finish(std::chrono::seconds timeout);

    // Everything the program wrote to the terminal so far.
    const std::string& screen() const { return screen_; }

private:
    // Reads whatever is ready for up to timeout; false when nothing is open.
    bool pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int terminal_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::string screen_;
    ProcessResult result_;
};

}  // namespace kelvo::e2e
