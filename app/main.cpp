#include <new>

#include "app/command_line.h"
#include "process/interruptions.h"
#include "process/library_search.h"
#include "process/stack_reserve.h"
#include "report/console.h"
#include "report/console_code_page.h"

int main(int argc, char* argv[]) {
    kelvo::restrictLibrarySearch();
    kelvo::guardProcess();
    kelvo::useUtf8ConsoleOutput();
    kelvo::putBackAtInterruption(kelvo::putBackConsoleOutput);
    int status;
    try {
        // Before anything is allocated: a limit too low for the stack a run
        // needs is reported as memory running out, never met as a signal.
        if (!kelvo::reserveStack(kelvo::kStackReserve)) throw std::bad_alloc();
        status = kelvo::runCommandLine(argc, argv);
    } catch (const std::bad_alloc&) {
        // Memory ran out reading the command line; the pipeline catches its own.
        status = kelvo::report(kelvo::Problem::outOfMemory(kelvo::failure::kOutOfMemory));
    }
    kelvo::endIfInterrupted();
    return status;
}
