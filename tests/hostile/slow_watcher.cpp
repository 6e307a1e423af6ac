// Preloaded into the program under test: a thread that waits for signals
// starts waiting only 5 seconds after it asks to, as a watcher thread does
// that a loaded machine has not scheduled yet.
#include <csignal>
#include <ctime>

#include <dlfcn.h>

extern "C" int sigwait(const sigset_t* signals, int* signalNumber) {
    using Sigwait = int (*)(const sigset_t*, int*);
    static const auto realSigwait = reinterpret_cast<Sigwait>(dlsym(RTLD_NEXT, "sigwait"));
    timespec delay{5, 0};
    while (nanosleep(&delay, &delay) != 0) {
    }
    return realSigwait(signals, signalNumber);
}
