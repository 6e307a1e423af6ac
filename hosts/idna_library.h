// The IDNA library's calls that turn a host name into its A-labels. The
// POSIX program links the library. The Windows program ships it as DLLs
// beside the executable, which a user may replace with a build of their own
// (LGPL), and loads them when a name first needs them, from the program's own
// folder only: never from the current folder or PATH, where anyone could put
// a DLL of that name.
#pragma once

#include <string>

#include "report/problem.h"

namespace kelvo {

// What libidn2 offers under these names: idn2_to_ascii_8z, idn2_free,
// idn2_strerror.
struct IdnaCalls {
    int (*toAscii)(const char* input, char** output, int flags);
    void (*release)(void* text);
    const char* (*errorText)(int result);
};

// The library's calls, or why it cannot be used (on Windows the DLL's full
// path and the system's text). Loaded once; every later call gives the same.
Outcome<IdnaCalls, std::string> idnaCalls();

}  // namespace kelvo
