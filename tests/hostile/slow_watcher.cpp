// Preloaded into the program under test: a thread that waits for signals is
// slow, as on a loaded machine that does not schedule it. With
// KELVO_SLOW_WATCHER_AT=before its first wait begins only 5 seconds after it
// asks for it (a signal stays pending meanwhile); with "after", each time it
// has taken a signal it goes on only 5 seconds later (nothing is pending any
// more). SIGURG, with which the program asks its watcher, is answered at
// once: every hold of the run asks.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>

namespace {

void sleepFiveSeconds() {
    timespec delay{5, 0};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

std::atomic<bool> waitedBefore{false};

bool slowAt(const char* moment) {
    const char* chosen = std::getenv("KELVO_SLOW_WATCHER_AT");
    return std::strcmp(chosen != nullptr ? chosen : "before", moment) == 0;
}

}  // namespace

extern "C" int sigwaitinfo(const sigset_t* signals, siginfo_t* info) {
    using Sigwaitinfo = int (*)(const sigset_t*, siginfo_t*);
    static const auto realSigwaitinfo = reinterpret_cast<Sigwaitinfo>(dlsym(RTLD_NEXT, "sigwaitinfo"));
    if (slowAt("before") && !waitedBefore.exchange(true)) sleepFiveSeconds();
    const int taken = realSigwaitinfo(signals, info);
    if (slowAt("after") && taken != SIGURG) sleepFiveSeconds();
    return taken;
}

extern "C" int sigwait(const sigset_t* signals, int* signalNumber) {
    using Sigwait = int (*)(const sigset_t*, int*);
    static const auto realSigwait = reinterpret_cast<Sigwait>(dlsym(RTLD_NEXT, "sigwait"));
    if (slowAt("before") && !waitedBefore.exchange(true)) sleepFiveSeconds();
    const int result = realSigwait(signals, signalNumber);
    if (slowAt("after") && *signalNumber != SIGURG) sleepFiveSeconds();
    return result;
}
