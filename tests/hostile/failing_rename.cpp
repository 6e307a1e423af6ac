// Preloaded into the program under test: every rename onto a file whose
// last name is KELVO_FAIL_RENAME_ONTO fails with EIO, as on a disk that
// fails a write; any other rename goes through.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>

namespace {

bool refused(const char* to) {
    const char* onto = std::getenv("KELVO_FAIL_RENAME_ONTO");
    if (onto == nullptr || to == nullptr) return false;
    const char* slash = std::strrchr(to, '/');
    if (std::strcmp(slash == nullptr ? to : slash + 1, onto) != 0) return false;
    errno = EIO;
    return true;
}

template <typename Function>
Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static const auto realRename = real<int (*)(const char*, const char*)>("rename");
    return refused(to) ? -1 : realRename(from, to);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    static const auto realRenameat = real<int (*)(int, const char*, int, const char*)>("renameat");
    return refused(to) ? -1 : realRenameat(fromFolder, from, toFolder, to);
}

extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    static const auto realRenameat2 = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return refused(to) ? -1 : realRenameat2(fromFolder, from, toFolder, to, flags);
}
