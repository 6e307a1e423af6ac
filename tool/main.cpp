/*
 * Prepares library search, process guards and UTF-8 output before the tool runs, then settles any
 * interruption before returning its status.
 */
#include "process/interruptions.h"
#include "process/library_search.h"
#include "report/console_code_page.h"
#include "tool/tool_command_line.h"

int main(int argc, char* argv[]) {
    kelvo::restrictLibrarySearch();
    kelvo::guardProcess();
    kelvo::useUtf8ConsoleOutput();
    const int status = kelvo::tool::runTool(argc, argv);
    kelvo::endIfInterrupted();
    return status;
}
