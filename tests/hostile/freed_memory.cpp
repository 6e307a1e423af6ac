// Preloaded into the program: installs the crypto library's memory hooks
// before the library allocates anything and records, in the file that
// KELVO_FREED_MEMORY_FILE names, what every block the library hands back
// to the C heap holds at that moment. The program's own hooks, installed
// later, are not refused but put behind these: from then on they allocate
// and free every block, these only look. Blocks of the secure heap never
// pass here; the library wipes each of them whenever it is freed.
//
// The file is a sequence of records, each a kind byte, then the block's
// size (8 bytes, native order), then for 'F', 'R' and 'Z' the length of
// the name of the source file that freed it (8 bytes), that name and its
// line (4 bytes), then for 'F' and 'R' the block's bytes:
//   'I'  the hooks are installed (size 0)
//   'F'  a block freed while it held anything but zeros
//   'R'  a block left behind by a reallocation while it held anything but
//        zeros (the C heap may move it: the old copy stays as it was)
//   'Z'  a block of 64 KiB or more freed holding only zeros
//   'E'  the process exits normally (size 0)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace {

// Each block carries its size and its maker in front, aligned as malloc
// aligns: blocks made before the program installed its hooks go back to
// the C heap, the others to the program's hooks.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kLargeBlock = 64 * 1024;

CRYPTO_malloc_fn programAllocate = nullptr;
CRYPTO_free_fn programFree = nullptr;

int recordFile = -1;
pthread_mutex_t recordLock = PTHREAD_MUTEX_INITIALIZER;

void writeAll(const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(recordFile, at, size);
        if (written <= 0) return;
        at += written;
        size -= static_cast<std::size_t>(written);
    }
}

void record(char kind, const void* block, std::uint64_t size, const char* file = nullptr, int line = 0) {
    if (recordFile < 0) return;
    pthread_mutex_lock(&recordLock);
    writeAll(&kind, 1);
    writeAll(&size, sizeof size);
    if (kind == 'F' || kind == 'R' || kind == 'Z') {
        if (file == nullptr) file = "";
        const std::uint64_t fileLength = std::strlen(file);
        const std::int32_t fileLine = line;
        writeAll(&fileLength, sizeof fileLength);
        writeAll(file, fileLength);
        writeAll(&fileLine, sizeof fileLine);
        if (kind != 'Z') writeAll(block, size);
    }
    pthread_mutex_unlock(&recordLock);
}

bool allZero(const unsigned char* block, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (block[i] != 0) return false;
    return true;
}

// What a block holds as it leaves: kind for a block that holds anything.
void recordLeaving(char kind, const unsigned char* block, std::size_t size, const char* file, int line) {
    if (!allZero(block, size)) {
        record(kind, block, size, file, line);
    } else if (size >= kLargeBlock) {
        record('Z', block, size, file, line);
    }
}

unsigned char* baseOf(void* block) { return static_cast<unsigned char*>(block) - kHeader; }
std::size_t sizeOf(void* block) {
    std::size_t size = 0;
    std::memcpy(&size, baseOf(block), sizeof size);
    return size;
}
bool madeByProgram(void* block) { return baseOf(block)[sizeof(std::size_t)] != 0; }

void* allocate(std::size_t size, const char* file, int line) {
    const bool byProgram = programAllocate != nullptr;
    auto* base = static_cast<unsigned char*>(byProgram ? programAllocate(size + kHeader, file, line)
                                                       : std::malloc(size + kHeader));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &size, sizeof size);
    base[sizeof size] = byProgram ? 1 : 0;
    return base + kHeader;
}

void freeBase(void* block, const char* file, int line) {
    if (madeByProgram(block)) {
        programFree(baseOf(block), file, line);
    } else {
        std::free(baseOf(block));
    }
}

void release(void* block, const char* file, int line) {
    if (block == nullptr) return;
    recordLeaving('F', static_cast<unsigned char*>(block), sizeOf(block), file, line);
    freeBase(block, file, line);
}

// Always moves the block, as the C heap may: the copy it leaves is recorded.
void* reallocate(void* block, std::size_t size, const char* file, int line) {
    if (block == nullptr) return allocate(size, file, line);
    if (size == 0) {
        release(block, file, line);
        return nullptr;
    }
    void* moved = allocate(size, file, line);
    if (moved == nullptr) return nullptr;
    const std::size_t oldSize = sizeOf(block);
    std::memcpy(moved, block, oldSize < size ? oldSize : size);
    recordLeaving('R', static_cast<unsigned char*>(block), oldSize, file, line);
    freeBase(block, file, line);
    return moved;
}

using SetMemFunctions = int (*)(CRYPTO_malloc_fn, CRYPTO_realloc_fn, CRYPTO_free_fn);

__attribute__((constructor)) void installHooks() {
    const char* path = std::getenv("KELVO_FREED_MEMORY_FILE");
    if (path == nullptr) return;
    recordFile = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (recordFile < 0) return;
    const auto install = reinterpret_cast<SetMemFunctions>(dlsym(RTLD_NEXT, "CRYPTO_set_mem_functions"));
    if (install == nullptr || install(allocate, reallocate, release) != 1) return;
    record('I', nullptr, 0);
}

__attribute__((destructor)) void noteExit() { record('E', nullptr, 0); }

}  // namespace

// The program's installation: its allocation and release go behind these
// hooks (a reallocation here is an allocation and a release).
extern "C" int CRYPTO_set_mem_functions(CRYPTO_malloc_fn allocateFunction, CRYPTO_realloc_fn reallocateFunction,
                                        CRYPTO_free_fn freeFunction) {
    if (recordFile < 0) {
        const auto install = reinterpret_cast<SetMemFunctions>(dlsym(RTLD_NEXT, "CRYPTO_set_mem_functions"));
        return install != nullptr ? install(allocateFunction, reallocateFunction, freeFunction) : 0;
    }
    programAllocate = allocateFunction;
    programFree = freeFunction;
    return 1;
}
