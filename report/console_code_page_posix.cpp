// A terminal shows the bytes it gets: nothing to switch.
#include "report/console_code_page.h"

namespace kelvo {

void useUtf8ConsoleOutput() {}

void putBackConsoleOutput() {}

}  // namespace kelvo
