// The IDNA library's calls that turn a host name into its A-labels, loaded
// when a name first needs them: only a name outside ASCII does, and most
// runs have none, so they never pay for loading it. The POSIX program loads
// the system's libidn2 by its soname. The Windows program ships it as DLLs
// beside the executable, which a user may replace with a build of their own
// (LGPL), and loads them from the program's own folder only: never from the
// current folder or PATH, where anyone could put a DLL of that name. One
// implementation per platform (idna_library_*.cpp).
#pragma once

#include <string>

namespace kelvo {

// What libidn2 offers under these names: idn2_to_ascii_8z, idn2_free,
// idn2_strerror.
struct IdnaCalls {
    int (*toAscii)(const char* input, char** output, int flags) = nullptr;
    void (*release)(void* text) = nullptr;
    const char* (*errorText)(int result) = nullptr;
};

// The library's calls; false with the reason (on Windows the DLL's full name
// and the system's text) when it cannot be used. Loaded once; every later
// call gives the same.
bool idnaCalls(IdnaCalls& calls, std::string& reason);

}  // namespace kelvo
