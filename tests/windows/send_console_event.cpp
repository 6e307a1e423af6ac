// send_console_event PID EVENT
//
// Joins the console of process PID and raises the console control event
// EVENT (0: Ctrl+C, 1: Ctrl+Break) there for every process attached to it,
// as the console does when the user presses the keys. Exit status: 0 when
// the event was raised, 2 when the console cannot be joined, 3 when the
// system refuses to raise the event (the error number on standard error).
#include <cstdio>
#include <cstdlib>

#include <windows.h>

namespace {

// This process is attached to the console too: it stays.
BOOL WINAPI ignoreEvent(DWORD) { return TRUE; }

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: send_console_event PID EVENT\n");
        return 125;
    }
    const DWORD process = std::strtoul(argv[1], nullptr, 10);
    const DWORD event = std::strtoul(argv[2], nullptr, 10);
    FreeConsole();
    if (!AttachConsole(process)) {
        std::fprintf(stderr, "send_console_event: cannot attach to the console of %lu: error %lu\n", process,
                     GetLastError());
        return 2;
    }
    SetConsoleCtrlHandler(ignoreEvent, TRUE);
    if (!GenerateConsoleCtrlEvent(event, 0)) {
        std::fprintf(stderr, "send_console_event: GenerateConsoleCtrlEvent(%lu, 0) failed: error %lu\n", event,
                     GetLastError());
        return 3;
    }
    // The handlers run on threads of their own: the event must reach this
    // process's before it ends, or the system would end it by default.
    Sleep(500);
    return 0;
}
