#include "process/interruptions.h"

#include <atomic>
#include <csignal>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "process/pending_files.h"

namespace kelvo {

namespace {

// The status Windows reports for a console program that Ctrl+C ended.
constexpr UINT kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

std::atomic<bool> consoleNoted{false};
// Set by the handler once it has taken an event, before it ends the process.
std::atomic<bool> interruptionTaken{false};
HANDLE consoleInput = INVALID_HANDLE_VALUE;
DWORD consoleMode = 0;

bool isClosed(int fd) {
    const intptr_t handle = _get_osfhandle(fd);
    return handle == -1 || handle == -2;  // -2: the runtime's mark for a stream without a console
}

void openClosedStandardDescriptors() {
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd <= 2; ++fd) {
        if (!isClosed(fd)) continue;
        // The lowest free number: fd itself, since those below it are open.
        const int null = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null < 0) continue;
        if (null != fd) {
            _dup2(null, fd);
            _close(null);
        }
        // A child the prompt or the library might start, and every call that
        // asks for the standard handle, finds the null device too.
        SetStdHandle(streams[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    }
}

// Runs on a thread the system starts for the event.
BOOL WINAPI handleConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default: return FALSE;
    }
    interruptionTaken.store(true);
    removePendingFiles();
    if (consoleNoted.load()) SetConsoleMode(consoleInput, consoleMode);
    ExitProcess(kControlCExit);
}

}  // namespace

void guardProcess() {
    openClosedStandardDescriptors();
    // The C runtime puts its own console handler in place on the first
    // signal(SIGINT) call; the pass-phrase prompt makes that call and its
    // handler would then swallow Ctrl+C. Handlers run last-registered first,
    // so the runtime's goes in now and ours after it, ahead of it at an event.
    std::signal(SIGINT, SIG_DFL);
    SetConsoleCtrlHandler(handleConsoleEvent, TRUE);
}

void endIfInterrupted() {
    while (interruptionTaken.load()) Sleep(INFINITE);  // the handler is ending the process
}

void noteConsoleState() {
    if (consoleInput == INVALID_HANDLE_VALUE)
        consoleInput = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (consoleInput != INVALID_HANDLE_VALUE && GetConsoleMode(consoleInput, &consoleMode)) consoleNoted.store(true);
}

void forgetConsoleState() { consoleNoted.store(false); }

// The console's handler runs on a thread of its own and waits for the hold.
void holdBackInterruptions() {}
void letInterruptionsThrough() {}

}  // namespace kelvo
