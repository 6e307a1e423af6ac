// libidn2 on POSIX systems: loaded by its soname when a name outside ASCII
// first needs it, found where the loader finds the libraries the program
// links, so that a run with ASCII names only never maps, relocates or
// initialises it (nor the libunistring it brings).
#include "hosts/idna_library.h"

#include <dlfcn.h>

#include <string>

namespace kelvo {

namespace {

// The soname of libidn2's one ABI so far (idn2.h's IDN2_VERSION 2.x).
constexpr char kLibraryName[] = "libidn2.so.0";

std::string loaderText() {
    const char* text = dlerror();
    return text != nullptr ? text : "the loader gave no reason";
}

template <class Call>
bool find(void* library, const char* name, Call& call) {
    call = reinterpret_cast<Call>(dlsym(library, name));
    return call != nullptr;
}

struct Loaded {
    IdnaCalls calls;
    std::string reason;  // empty: loaded
};

Loaded load() {
    // Stays loaded for the rest of the process; RTLD_LOCAL keeps its
    // symbols from answering any other library's lookups.
    void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    const std::string name = kLibraryName;
    if (library == nullptr) return {{}, "the IDNA library " + name + " cannot be loaded: " + loaderText()};
    IdnaCalls calls;
    if (!find(library, "idn2_to_ascii_8z", calls.toAscii) || !find(library, "idn2_free", calls.release) ||
        !find(library, "idn2_strerror", calls.errorText))
        return {{}, "the IDNA library " + name + " lacks a function: " + loaderText()};
    return {calls, {}};
}

}  // namespace

bool idnaCalls(IdnaCalls& calls, std::string& reason) {
    static const Loaded loaded = load();
    calls = loaded.calls;
    reason = loaded.reason;
    return reason.empty();
}

}  // namespace kelvo
