// Which signals end the run cleanly, and where they are handled.
//
// Caught: every signal whose default action ends the process and that comes
// from outside it (a terminal, a user, another program, a timer, a resource
// limit), unless it was ignored when the program started. Not caught: the
// signals that report a fault of the process itself (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGTRAP, SIGABRT, SIGSYS), which a mask cannot hold back and whose
// process is in no state to clean up; the next run removes what they leave.
//
// Normally every thread blocks the caught signals and a watcher thread takes
// them with sigwait. One exception: SIGXFSZ, which the system sends to the
// thread whose write went past the file size limit, where another thread's
// sigwait never sees it; it is handled on the thread it interrupts. Where
// the watcher cannot start (a process limit), every caught signal is
// handled that way. Such a handler does only async-signal-safe work, and an
// InterruptionHold blocks its signals on the holding thread, so it never
// meets half a change to the pending files or half a commit.
//
// Either way the end is the same: the pending files removed, the console
// put back as noted, and the same signal raised again with its default
// action, so that the shell and the parent see what ended the run.
#include "process/interruptions.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "process/pending_files.h"

namespace kelvo {

namespace {

constexpr int kEndingSignals[] = {
    SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPOLL
    SIGPOLL,  // SIGIO's other name on Linux
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGLOST
    SIGLOST,
#endif
};

// Small: the thread only waits and cleans up, and must start also under a
// tight address-space limit.
constexpr size_t kWatcherStack = 64 * 1024;

sigset_t caughtSignals;
// Of those, the ones handled on the thread they interrupt.
sigset_t handledHere;
// Of those, the ones the watcher takes instead while the prompt reads: the
// prompt puts handlers of its own in place of ours for its read.
sigset_t watchedAtPrompt;

thread_local sigset_t maskBeforeHold;
thread_local sigset_t maskBeforePrompt;

std::atomic<bool> consoleNoted{false};
// Set by the watcher once it has taken a signal, before it ends the process.
std::atomic<bool> interruptionTaken{false};
int consoleFd = -1;
termios consoleState;

void openClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: fd itself, since those below it are open.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// The caught signals: those that end the process by default and were not
// ignored when it started (a background job's Ctrl+C, nohup's hang-up).
void chooseCaughtSignals() {
    sigemptyset(&caughtSignals);
    const auto catchUnlessIgnored = [](int signalNumber) {
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&caughtSignals, signalNumber);
    };
    for (const int signalNumber : kEndingSignals) catchUnlessIgnored(signalNumber);
    // Those the C library keeps for its threads lie below SIGRTMIN.
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) catchUnlessIgnored(signalNumber);
}

// Async-signal-safe: the end of every interruption, on any thread.
[[noreturn]] void endBySignal(int signalNumber) {
    if (consoleNoted.load()) tcsetattr(consoleFd, TCSANOW, &consoleState);
    struct sigaction defaultAction;
    std::memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    sigaction(signalNumber, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signalNumber);
    _exit(128 + signalNumber);  // the default action of a caught signal always ends the process
}

// Never meets a hold in progress: a hold blocks this handler's signals.
void handleInterruption(int signalNumber) {
    removePendingFilesNow();
    endBySignal(signalNumber);
}

void* watchInterruptions(void*) {
    int signalNumber = 0;
    while (sigwait(&caughtSignals, &signalNumber) != 0) {
    }
    interruptionTaken.store(true);
    removePendingFiles();
    endBySignal(signalNumber);
}

bool startWatcher() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t watcher;
    pthread_attr_setstacksize(&attributes, kWatcherStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const bool started = pthread_create(&watcher, &attributes, watchInterruptions, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

void guardProcess() {
    openClosedStandardDescriptors();
#ifdef __linux__
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    std::signal(SIGPIPE, SIG_IGN);

    chooseCaughtSignals();
    // Blocked here, before any other thread exists, so every thread blocks
    // them and only the watcher receives them.
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &caughtSignals, &previous);
    const bool watching = startWatcher();

    sigemptyset(&handledHere);
    sigemptyset(&watchedAtPrompt);
    sigset_t mask = previous;
    for (int signalNumber = 1; signalNumber <= SIGRTMAX; ++signalNumber) {
        if (sigismember(&caughtSignals, signalNumber) != 1) continue;
        if (watching && signalNumber != SIGXFSZ) {
            sigaddset(&mask, signalNumber);
            continue;
        }
        sigaddset(&handledHere, signalNumber);
        if (watching) sigaddset(&watchedAtPrompt, signalNumber);
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = handleInterruption;
        action.sa_mask = caughtSignals;  // one interruption at a time
        sigaction(signalNumber, &action, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

void endIfInterrupted() {
    // Signals the watcher takes stay pending until it runs; those handled on
    // their thread were handled at once, unless a hold still blocks them.
    sigset_t pending;
    if (sigpending(&pending) == 0) {
        for (int signalNumber = 1; signalNumber <= SIGRTMAX; ++signalNumber) {
            if (sigismember(&caughtSignals, signalNumber) == 1 && sigismember(&pending, signalNumber) == 1) {
                removePendingFiles();
                endBySignal(signalNumber);
            }
        }
    }
    while (interruptionTaken.load()) pause();  // the watcher is ending the process
}

void noteConsoleState() {
    if (consoleFd < 0) consoleFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (consoleFd >= 0 && tcgetattr(consoleFd, &consoleState) == 0) consoleNoted.store(true);
    pthread_sigmask(SIG_BLOCK, &watchedAtPrompt, &maskBeforePrompt);
}

void forgetConsoleState() {
    consoleNoted.store(false);
    pthread_sigmask(SIG_SETMASK, &maskBeforePrompt, nullptr);
}

void holdBackInterruptions() { pthread_sigmask(SIG_BLOCK, &handledHere, &maskBeforeHold); }

void letInterruptionsThrough() { pthread_sigmask(SIG_SETMASK, &maskBeforeHold, nullptr); }

}  // namespace kelvo
