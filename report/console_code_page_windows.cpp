#include "report/console_code_page.h"

#include <atomic>
#include <cstdlib>

#include <windows.h>

namespace kelvo {

namespace {

// 0 while nothing is to be put back.
std::atomic<UINT> foundCodePage{0};

}  // namespace

void putBackConsoleOutput() {
    const UINT found = foundCodePage.exchange(0);
    if (found != 0) SetConsoleOutputCP(found);
}

void useUtf8ConsoleOutput() {
    const UINT found = GetConsoleOutputCP();  // 0: no console attached
    if (found == 0 || found == CP_UTF8) return;
    if (!SetConsoleOutputCP(CP_UTF8)) return;
    foundCodePage.store(found);
    std::atexit(putBackConsoleOutput);
}

}  // namespace kelvo
