// run_as_invoked PROGRAM ARGV0 [ARGUMENT...]
//
// Starts PROGRAM with the command line "ARGV0 ARGUMENT...", sharing this
// process's standard streams and current directory, and exits with its exit
// code. Wine hands a program started from Unix its full DOS path as argv[0];
// through this the end-to-end tests run the Windows program under the name a
// user types.
//
// TZ is left out of PROGRAM's environment: a Windows machine takes its time
// zone from the system settings, which Wine derives from the Unix TZ, while
// the C runtime would read a TZ variable in a format of its own.
//
// Ctrl+C and Ctrl+Break at the shared console reach PROGRAM, which decides;
// this process waits on, as a shell waits for the program it started.
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include "tests/support/windows_process.h"

namespace {

// Not inherited, unlike SetConsoleCtrlHandler(nullptr, TRUE).
BOOL WINAPI keepWaiting(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_as_invoked PROGRAM ARGV0 [ARGUMENT...]\n");
        return 125;
    }
    const std::vector<std::string> childArguments(argv + 2, argv + argc);
    std::string commandLine = kelvo::test::windowsCommandLine(childArguments);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE* targets[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
    for (int i = 0; i < 3; ++i) {
        *targets[i] = GetStdHandle(streams[i]);
        SetHandleInformation(*targets[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    SetEnvironmentVariableA("TZ", nullptr);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(argv[1], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        std::fprintf(stderr, "run_as_invoked: cannot start %s: error %lu\n", argv[1], GetLastError());
        return 126;
    }
    SetConsoleCtrlHandler(keepWaiting, TRUE);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(exitCode);
}
