// Starting a Windows program the way a console starts it, for the tests that
// look at what Windows itself passes and reports: the command line (argv[0]
// as it was typed), the bytes of both output streams and the 32-bit exit
// code, of which a Unix parent of Wine sees only the low 8 bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::test {

// One command line that the C runtime splits back into exactly argv.
std::string windowsCommandLine(const std::vector<std::string>& argv);

struct WindowsRun {
    std::string out;
    std::string err;
    int32_t exitCode = 0;
    bool started = false;
    bool timedOut = false;
};

// Runs program (the file that is started) with the command line made of
// argv (argv[0] included) in directory, with an empty standard input.
WindowsRun runWindowsProgram(const std::string& program, const std::vector<std::string>& argv,
                             const std::string& directory, int timeoutSeconds = 120);

}  // namespace kelvo::test
