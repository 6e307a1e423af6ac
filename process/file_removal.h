// Removing a file from an interruption handler, one implementation per
// platform (file_removal_*.cpp).
#pragma once

namespace kelvo {

// Removes the file at name, ignoring any failure: the process ends right
// after. Async-signal-safe where handlers run on the thread a signal
// interrupts (POSIX); on Windows the console's handler has a thread of its
// own.
void removeFileNow(const char* name);

}  // namespace kelvo
