#include "process/stack_reserve.h"

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace kelvo {

namespace {

constexpr std::size_t kFrameBytes = 32 * 1024;
// What the command line, the environment and the frames above main take
// of the stack's limit already, at most, for a command line that fits it.
constexpr std::size_t kStackInUse = 1024 * 1024;
// Room the address space must keep beside the reserve: the heap's first
// blocks, the library's set-up.
constexpr std::size_t kAddressSpaceMargin = 4 * 1024 * 1024;

// One frame of kFrameBytes per call; the sum after the call keeps the
// compiler from turning the recursion into a loop or dropping the array.
[[gnu::noinline]] unsigned touchFrames(std::size_t frames) {
    volatile unsigned char area[kFrameBytes];
    for (std::size_t i = 0; i < kFrameBytes; i += 512) area[i] = static_cast<unsigned char>(i);
    if (frames <= 1) return area[0];
    return touchFrames(frames - 1) + area[kFrameBytes - 512];
}

// Bytes of address space the process has mapped now, or 0 when unknown.
std::size_t mappedBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long pages = 0;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    return read ? pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

// Where the frames' sum goes: a global the compiler cannot prove unread.
volatile unsigned stackReserveSum = 0;

bool reserveStack(std::size_t bytes) {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::size_t allowed = limit.rlim_cur > kStackInUse ? limit.rlim_cur - kStackInUse : 0;
        if (bytes > allowed) bytes = allowed;
    }
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::size_t mapped = mappedBytes();
        if (mapped != 0 && mapped + bytes + kAddressSpaceMargin > limit.rlim_cur) return false;
    }
    stackReserveSum = touchFrames(bytes / kFrameBytes);
    return true;
}

}  // namespace kelvo
