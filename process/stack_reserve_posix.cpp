#include "process/stack_reserve.h"

#include <alloca.h>

#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

namespace kelvo {

namespace {

// What the command line, the environment and the frames above main take
// of the stack's limit already, at most, for a command line that fits it.
constexpr std::size_t kStackInUse = 1024 * 1024;
// Room the address space must keep beside the reserve: the heap's first
// blocks, the library's set-up.
constexpr std::size_t kAddressSpaceMargin = 4 * 1024 * 1024;

// One frame that spans the reserve, of which only the lowest byte is
// written: the system then extends the stack's mapping down to it (as far
// as the stack's limit allows, else the write faults) and makes that one
// page real; the pages between stay unmade until a call reaches them, and
// so out of the resident set. Built without stack-clash probes
// (CMakeLists.txt), which would touch every page of the frame on the way.
// The read after the write keeps the compiler from dropping either.
[[gnu::noinline]] unsigned extendStack(std::size_t bytes) {
    volatile unsigned char* lowest = static_cast<volatile unsigned char*>(alloca(bytes));
    lowest[0] = 1;
    return lowest[0];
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

// Where the written byte goes: a global the compiler cannot prove unread.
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
    if (bytes != 0) stackReserveSum = extendStack(bytes);
    return true;
}

}  // namespace kelvo
