// Preloaded into the program: the IDNA library is not installed. Its load
// fails in the dynamic loader itself, which gives its own reason.
#include <cstring>

#include <dlfcn.h>

extern "C" void* dlopen(const char* file, int mode) {
    static const auto real = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    if (file != nullptr && std::strstr(file, "libidn2") != nullptr) return real("/nonexistent/libidn2.so.0", mode);
    return real(file, mode);
}
