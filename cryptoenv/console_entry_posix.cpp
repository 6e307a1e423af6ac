#include "cryptoenv/console_entry.h"

namespace kelvo {

// A terminal's end of input (Ctrl+D on an empty line) fails the read itself.
bool isEndOfInputEntry(const char*) { return false; }

SecureText entryInUtf8(const char*) { return {}; }

}  // namespace kelvo
