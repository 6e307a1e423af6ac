// Preloaded into the program under test: a thread that waits for signals is
// slow, as on a loaded machine that does not schedule it. With
// KELVO_SLOW_WATCHER_AT=before it starts waiting only 5 seconds after it
// asks to (the signal stays pending meanwhile); with "after", it has taken
// a signal and goes on only 5 seconds later (nothing is pending any more).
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

bool slowAt(const char* moment) {
    const char* chosen = std::getenv("KELVO_SLOW_WATCHER_AT");
    return std::strcmp(chosen != nullptr ? chosen : "before", moment) == 0;
}

}  // namespace

extern "C" int sigwaitinfo(const sigset_t* signals, siginfo_t* info) {
    using Sigwaitinfo = int (*)(const sigset_t*, siginfo_t*);
    static const auto realSigwaitinfo = reinterpret_cast<Sigwaitinfo>(dlsym(RTLD_NEXT, "sigwaitinfo"));
    if (slowAt("before")) sleepFiveSeconds();
    const int taken = realSigwaitinfo(signals, info);
    if (slowAt("after")) sleepFiveSeconds();
    return taken;
}

extern "C" int sigwait(const sigset_t* signals, int* signalNumber) {
    using Sigwait = int (*)(const sigset_t*, int*);
    static const auto realSigwait = reinterpret_cast<Sigwait>(dlsym(RTLD_NEXT, "sigwait"));
    if (slowAt("before")) sleepFiveSeconds();
    const int result = realSigwait(signals, signalNumber);
    if (slowAt("after")) sleepFiveSeconds();
    return result;
}
