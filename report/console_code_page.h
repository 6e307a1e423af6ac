// The console's output code page while the program runs. The program's
// text is UTF-8 (on Windows through its manifest's active code page), so a
// console attached to it shows that text only in code page 65001. The
// console belongs to the user's session and outlives the program: the code
// page found is put back at every end, a return, exit() or an interruption
// by a console event that ends the process, but not before the lines of a
// run that goes on after Ctrl+C cancelled a prompt's entry. Redirected
// output gets the UTF-8 bytes as they are.
#pragma once

namespace kelvo {

// Switches an attached console to UTF-8 output; nothing without a console,
// nor on POSIX, where a terminal shows the bytes it gets. Call once, after
// guardProcess(), so that its console event handler runs before the one
// that ends the process. One implementation per platform
// (console_code_page_*.cpp).
void useUtf8ConsoleOutput();

// Puts back the code page useUtf8ConsoleOutput found, once; the C runtime's
// exit handlers call it at every ordinary end, after the last line, and an
// interruption that ends the process calls it before it does
// (putBackAtInterruption). Async-signal-safe.
void putBackConsoleOutput();

}  // namespace kelvo
