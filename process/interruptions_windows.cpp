#include "process/interruptions.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "process/pending_files.h"

namespace kelvo {

namespace {

// The status Windows reports for a console program that Ctrl+C ended.
constexpr UINT kControlCExit = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// Closing the console window gives the handler about 5 seconds before the
// system ends the process; a commit that holds interruptions back longer is
// left to the next run's recovery, as a crash would leave it.
constexpr auto kClosingWait = std::chrono::milliseconds(4000);

// Set by the handler once it has taken an event, before it ends the process.
std::atomic<bool> interruptionTaken{false};

std::atomic<void (*)()> putBackHook{nullptr};

// The prompt as the handler finds it; both sides change it under the lock,
// so that an Enter the handler puts into the console's input is always
// there before the prompt discards what is left of the input.
enum class PromptState { kNoPrompt, kWaiting, kCancelled };
std::mutex promptLock;
PromptState promptState = PromptState::kNoPrompt;

std::atomic<bool> consoleNoted{false};
HANDLE consoleInput = INVALID_HANDLE_VALUE;
HANDLE consoleOutput = INVALID_HANDLE_VALUE;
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

// Ctrl+C while the prompt waits: the entry is cancelled, and an Enter in
// the console's input ends the read, whether it has begun or not.
bool cancelPrompt() {
    const std::lock_guard<std::mutex> lock(promptLock);
    if (promptState != PromptState::kWaiting) return false;
    promptState = PromptState::kCancelled;
    INPUT_RECORD enter[2] = {};
    for (int i = 0; i < 2; ++i) {
        enter[i].EventType = KEY_EVENT;
        enter[i].Event.KeyEvent.bKeyDown = i == 0;
        enter[i].Event.KeyEvent.wRepeatCount = 1;
        enter[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
        enter[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
    }
    DWORD written = 0;
    WriteConsoleInputW(consoleInput, enter, 2, &written);
    return true;
}

// Runs on a thread the system starts for the event. Log-off and shut-down
// never come here while user32 is loaded (SetConsoleCtrlHandler's remarks),
// and libcrypto loads it: they end the process as a crash does.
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
    if (event == CTRL_C_EVENT && cancelPrompt()) return TRUE;
    interruptionTaken.store(true);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        removePendingFiles();
    } else {
        removePendingFilesWithin(kClosingWait);
    }
    if (consoleNoted.load()) SetConsoleMode(consoleInput, consoleMode);
    if (void (*putBack)() = putBackHook.load()) putBack();
    // Not ExitProcess: it runs the C runtime's and the library's clean-up on
    // this thread, and can wait for ever on a lock the prompt's thread holds.
    TerminateProcess(GetCurrentProcess(), kControlCExit);
    return TRUE;
}

HANDLE openConsoleDevice(const char* name) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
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

void watchInterruptions() {}

void putBackAtInterruption(void (*putBack)()) { putBackHook.store(putBack); }

void endIfInterrupted() {
    while (interruptionTaken.load()) Sleep(INFINITE);  // the handler is ending the process
}

// The console's handler acts on an event on a thread of its own: nothing
// is taken from a queue before it acts.
void settleTakenInterruptions() {}

bool beginPromptRead(const char* prompt) {
    if (consoleInput == INVALID_HANDLE_VALUE) consoleInput = openConsoleDevice("CONIN$");
    if (consoleInput != INVALID_HANDLE_VALUE && GetConsoleMode(consoleInput, &consoleMode)) {
        consoleNoted.store(true);
        // Before the prompt shows: from then on Ctrl+C cancels the entry.
        const std::lock_guard<std::mutex> lock(promptLock);
        promptState = PromptState::kWaiting;
    }
    // Where the library's reader writes: the console's screen, else
    // standard error.
    if (consoleOutput == INVALID_HANDLE_VALUE) consoleOutput = openConsoleDevice("CONOUT$");
    DWORD written = 0;
    if (consoleOutput == INVALID_HANDLE_VALUE ||
        !WriteFile(consoleOutput, prompt, static_cast<DWORD>(std::strlen(prompt)), &written, nullptr)) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
    }
    return true;  // the read waits; Ctrl+C ends it with an Enter
}

bool endPromptRead() {
    const std::lock_guard<std::mutex> lock(promptLock);
    const bool cancelled = promptState == PromptState::kCancelled;
    promptState = PromptState::kNoPrompt;
    if (cancelled) {
        // The Enter, if the read ended otherwise, and anything typed after.
        FlushConsoleInputBuffer(consoleInput);
        SetConsoleMode(consoleInput, consoleMode);
    }
    consoleNoted.store(false);
    return cancelled;
}

// The console's handler runs on a thread of its own and waits for the hold.
void holdBackInterruptions() {}
void letInterruptionsThrough() {}

}  // namespace kelvo
