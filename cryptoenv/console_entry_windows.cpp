#include "cryptoenv/console_entry.h"

#include <cstring>

namespace kelvo {

bool isEndOfInputEntry(const char* entry) { return std::strcmp(entry, "\x1a") == 0; }

}  // namespace kelvo
