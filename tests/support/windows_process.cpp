/*
 * Runs a Windows program for a test and collects its output, its error text and its exit code. The
 * argument vector is first joined into one command line, because Windows passes a child a single
 * string. The child then gets the NUL device as input and one pipe for each output stream. Two
 * threads drain the pipes while the caller waits with a time limit, and the result is returned
 * after both have been joined.
 */
#include "tests/support/windows_process.h"

#include <functional>
#include <thread>

#include <windows.h>

namespace kelvo::test {

namespace {

// Owns one handle and can't be copied, so no handle is closed twice. Empty is either null or
// INVALID_HANDLE_VALUE, since CreateFileA reports failure with the latter.
struct OwnedHandle {
    HANDLE handle = nullptr;
    OwnedHandle() = default;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { close(); }
    void close() {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        // Makes a second close harmless, as when the destructor runs after an early close().
        handle = nullptr;
    }
};

// A pipe whose write end the child inherits.
bool makeOutputPipe(OwnedHandle& read, OwnedHandle& write) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    // Both ends are created inheritable; the flag is then taken off the read end so that it stays
    // with the parent alone.
    return CreatePipe(&read.handle, &write.handle, &inheritable, 0) &&
           SetHandleInformation(read.handle, HANDLE_FLAG_INHERIT, 0);
}

// Reads until ReadFile fails, which happens on a pipe once its last write end is closed.
void readAll(HANDLE pipe, std::string& text) {
    char chunk[4096];
    DWORD count = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &count, nullptr) && count > 0) text.append(chunk, count);
}

}  // namespace

// The rules by which the C runtime splits a command line: blanks separate,
// quotes group, and backslashes are literal unless they precede a quote.
std::string windowsCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& argument : argv) {
        if (!line.empty()) line += ' ';
        if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
            line += argument;
            continue;
        }
        // An empty argument also comes here and becomes "", without which it would vanish from the
        // line.
        line += '"';
        size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // One backslash before a quote gives 1 * 2 + 1 = 3: two stand for the backslash, the
            // third escapes the quote.
            if (c == '"') backslashes = backslashes * 2 + 1;  // each doubled, then one for the quote
            line.append(backslashes, '\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');  // doubled: the closing quote follows
        line += '"';
    }
    return line;
}

WindowsRun runWindowsProgram(const std::string& program, const std::vector<std::string>& argv,
                             const std::string& directory, int timeoutSeconds) {
    WindowsRun run;
    OwnedHandle outRead, outWrite, errRead, errWrite, input;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    input.handle = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                               OPEN_EXISTING, 0, nullptr);
    if (input.handle == INVALID_HANDLE_VALUE || !makeOutputPipe(outRead, outWrite) ||
        !makeOutputPipe(errRead, errWrite))
        return run;

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.handle;
    startup.hStdOutput = outWrite.handle;
    startup.hStdError = errWrite.handle;
    PROCESS_INFORMATION process{};
    std::string commandLine = windowsCommandLine(argv);
    // CreateProcessA may write to the command line, hence the mutable data().
    run.started = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                 directory.empty() ? nullptr : directory.c_str(), &startup, &process) != 0;
    // Only the child holds the write ends now, so the reads end with it.
    outWrite.close();
    errWrite.close();
    input.close();
    if (!run.started) return run;
    OwnedHandle processHandle, threadHandle;
    processHandle.handle = process.hProcess;
    threadHandle.handle = process.hThread;

    // Both streams are read at once, because a child blocked on one full pipe would never finish
    // the other.
    std::thread errorReader(readAll, errRead.handle, std::ref(run.err));
    std::thread outputReader(readAll, outRead.handle, std::ref(run.out));
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        // Termination is asynchronous, so the exit code is only read after this second wait.
        WaitForSingleObject(process.hProcess, INFINITE);
        run.timedOut = true;
    }
    outputReader.join();
    errorReader.join();
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    // The unsigned code is read as signed: 0xFFFFFFDB becomes -37.
    run.exitCode = static_cast<int32_t>(exitCode);
    return run;
}

}  // namespace kelvo::test
