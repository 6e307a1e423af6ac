// Preloaded into the program under test: each disk sync waits 50 to 300 ms,
// a different time for each call, before it syncs. An even delay would let
// concurrent runs fall into step and hide the races this uncovers.
#include <random>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

void waitLikeABusyDisk() {
    thread_local std::minstd_rand random(static_cast<unsigned>(getpid()) * 2654435761u ^
                                         static_cast<unsigned>(clock()));
    const long milliseconds = 50 + static_cast<long>(random() % 251);
    timespec pause{0, milliseconds * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

}  // namespace

extern "C" int fsync(int fd) {
    waitLikeABusyDisk();
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    waitLikeABusyDisk();
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}
