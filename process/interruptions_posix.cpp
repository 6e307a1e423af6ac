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
// them with sigwait. The signals are blocked from the start and the watcher
// starts with the run (watchInterruptions): a usage or a rejected argument
// ends before a thread would pay off, and a signal that came before the
// watcher stays pending until it starts and takes it, or until the end of a
// process that never started one (endIfInterrupted). One exception:
// SIGXFSZ, which the system sends to the thread whose write went past the
// file size limit, where another thread's sigwait never sees it; it is
// handled on the thread it interrupts from the start. Where the watcher
// cannot start (a process limit), every caught signal is handled that way.
// Such a handler does only async-signal-safe work, and an InterruptionHold
// blocks its signals on the holding thread, so it never meets half a change
// to the pending files or half a commit.
//
// Either way the end is the same: the pending files removed, the console
// put back as noted, and the same signal raised again with its default
// action, so that the shell and the parent see what ended the run.
//
// At the pass-phrase prompt the caught signals stay blocked on the reading
// thread, so the library's reader, which puts handlers of its own in place
// while it reads, never takes one: a signal it took between installing them
// and starting its read would be lost, and the read would wait for ever. The
// prompt instead waits for a line in ppoll (which unblocks the handlers'
// signals only for the wait) and on a wake-up pipe, and reads only once a
// line is there. SIGINT while it waits cancels the entry: the watcher (or
// the handler) marks the prompt cancelled and writes to the pipe.
//
// The run's end, and every InterruptionHold before it begins, asks the
// watcher whether it has taken a signal: a signal it took just before (its
// wait has returned, nothing is done yet) is acted on before the answer, so
// no run ends with success after it, and no commit begins after it.
#include "process/interruptions.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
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

// The run's end asks the watcher with this signal, sent to its thread; a
// signal of that number from anywhere else is not the question. Ignored by
// default, so blocking it everywhere changes nothing else.
constexpr int kQuestionSignal = SIGURG;

// How long the watcher lets a cancelled entry take to come back before it
// ends the process by the SIGINT all the same: a read that had its line when
// Ctrl+C came (and the terminal then discarded it) waits for the next one.
constexpr int kCancelledPromptMilliseconds = 2000;

thread_local sigset_t maskBeforeHold;
thread_local sigset_t maskBeforePrompt;

// The caller's mask when the program started, and whether the run began
// watching (started or tried to start the watcher).
sigset_t startingMask;
bool watchBegun = false;
bool watching = false;
pthread_t watcher;
// What the watcher waits for: the caught signals and the question.
sigset_t watchedSignals;
sem_t watcherAnswer;
std::mutex questionMutex;

// The prompt as an interruption finds it.
enum PromptState : int { kNoPrompt, kPromptWaiting, kPromptCancelled };
std::atomic<int> promptState{kNoPrompt};
// Written when an entry is cancelled, so that the prompt's wait ends.
int wakeUp[2] = {-1, -1};
// Whether the reading thread went on to read after its wait.
bool entryRead = false;

std::atomic<bool> consoleNoted{false};
// The terminal the entry is read from (the controlling terminal, else
// standard input), and its state before the prompt changed it.
int consoleFd = -1;
int consoleInput = -1;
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

std::atomic<void (*)()> putBackHook{nullptr};

// Async-signal-safe: the end of every interruption, on any thread.
[[noreturn]] void endBySignal(int signalNumber) {
    if (consoleNoted.load()) tcsetattr(consoleInput, TCSANOW, &consoleState);
    if (void (*putBack)() = putBackHook.load()) putBack();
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

// True when SIGINT now cancels the entry of a prompt that waits for it;
// then the prompt's wait ends. Async-signal-safe.
bool cancelPrompt() {
    int waiting = kPromptWaiting;
    if (!promptState.compare_exchange_strong(waiting, kPromptCancelled)) return false;
    const int savedErrno = errno;
    const char wake = 1;
    while (write(wakeUp[1], &wake, 1) < 0 && errno == EINTR) {
    }
    errno = savedErrno;
    return true;
}

// Never meets a hold in progress: a hold blocks this handler's signals.
void handleInterruption(int signalNumber) {
    if (signalNumber == SIGINT && cancelPrompt()) return;
    removePendingFilesNow();
    endBySignal(signalNumber);
}

[[noreturn]] void endByTakenSignal(int signalNumber) {
    removePendingFiles();
    endBySignal(signalNumber);
}

// After a cancelled entry: the reading thread normally comes back at once.
void awaitCancelledPrompt() {
    for (int waited = 0; waited < kCancelledPromptMilliseconds; waited += 10) {
        if (promptState.load() != kPromptCancelled) return;
        timespec tick{0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
    endByTakenSignal(SIGINT);
}

bool isQuestion(int signalNumber, const siginfo_t& info) {
    // The C library reports a signal sent to one thread as SI_USER.
    return signalNumber == kQuestionSignal && (info.si_code == SI_USER || info.si_code == SI_TKILL) &&
           info.si_pid == getpid();
}

void* awaitInterruptions(void*) {
    for (;;) {
        siginfo_t info;
        const int signalNumber = sigwaitinfo(&watchedSignals, &info);
        if (signalNumber < 0 || (signalNumber == kQuestionSignal && !isQuestion(signalNumber, info))) continue;
        if (signalNumber == kQuestionSignal) {
            // Any signal that came before the question is still pending.
            const timespec now{0, 0};
            const int pending = sigtimedwait(&caughtSignals, &info, &now);
            if (pending > 0) endByTakenSignal(pending);
            sem_post(&watcherAnswer);
            continue;
        }
        if (signalNumber == SIGINT && cancelPrompt()) {
            awaitCancelledPrompt();
            continue;
        }
        endByTakenSignal(signalNumber);
    }
}

bool startWatcher() {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kWatcherStack);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const bool started = pthread_create(&watcher, &attributes, awaitInterruptions, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void openConsole() {
    if (consoleFd < 0) consoleFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// The library's reader reads the controlling terminal, else standard input,
// and writes to the terminal, else standard error.
int promptOutput() { return consoleFd >= 0 ? consoleFd : STDERR_FILENO; }

// Until the terminal has a line (or end of input, or an error, which the
// read then reports) or the entry is cancelled.
bool awaitLine() {
    pollfd waits[2] = {{consoleInput, POLLIN, 0}, {wakeUp[0], POLLIN, 0}};
    while (promptState.load() == kPromptWaiting) {
        const int ready = ppoll(waits, 2, nullptr, &maskBeforePrompt);
        if (ready < 0 && errno != EINTR) return true;  // the read waits instead
        if (ready > 0 && waits[0].revents != 0 && promptState.load() == kPromptWaiting) return true;
    }
    return false;
}

// The handler of a signal handled on the thread it interrupts.
void handleHere(int signalNumber) {
    sigaddset(&handledHere, signalNumber);
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handleInterruption;
    action.sa_mask = caughtSignals;  // one interruption at a time
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void guardProcess() {
    openClosedStandardDescriptors();
#ifdef __linux__
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    std::signal(SIGPIPE, SIG_IGN);

    chooseCaughtSignals();
    watchedSignals = caughtSignals;
    sigaddset(&watchedSignals, kQuestionSignal);
    sem_init(&watcherAnswer, 0, 0);
    if (pipe2(wakeUp, O_CLOEXEC | O_NONBLOCK) != 0) wakeUp[0] = wakeUp[1] = -1;
    // Blocked here, before any other thread exists, so every thread blocks
    // them; only the watcher will receive them.
    pthread_sigmask(SIG_BLOCK, &watchedSignals, &startingMask);
    sigemptyset(&handledHere);
    if (sigismember(&caughtSignals, SIGXFSZ) == 1) {
        handleHere(SIGXFSZ);
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        if (sigismember(&startingMask, SIGXFSZ) != 1) sigdelset(&mask, SIGXFSZ);
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
}

void watchInterruptions() {
    if (watchBegun) return;
    watchBegun = true;
    // The watcher inherits this thread's mask: every watched signal blocked.
    sigset_t current;
    pthread_sigmask(SIG_BLOCK, &watchedSignals, &current);
    watching = startWatcher();
    if (watching) {
        pthread_sigmask(SIG_SETMASK, &current, nullptr);
        return;
    }
    // No watcher: every caught signal is handled on the thread it
    // interrupts, and blocked only where the caller had it blocked.
    sigset_t mask = startingMask;
    for (int signalNumber = 1; signalNumber <= SIGRTMAX; ++signalNumber) {
        if (sigismember(&caughtSignals, signalNumber) == 1 && sigismember(&handledHere, signalNumber) != 1)
            handleHere(signalNumber);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
}

void putBackAtInterruption(void (*putBack)()) { putBackHook.store(putBack); }

void endIfInterrupted() {
    // Those handled on their thread were handled at once, unless a hold
    // still blocks them; before any watcher, every caught signal is still
    // pending.
    sigset_t pending;
    if (sigpending(&pending) == 0) {
        for (int signalNumber = 1; signalNumber <= SIGRTMAX; ++signalNumber) {
            const bool ours = sigismember(&handledHere, signalNumber) == 1 ||
                              (!watchBegun && sigismember(&caughtSignals, signalNumber) == 1);
            if (ours && sigismember(&pending, signalNumber) == 1) {
                removePendingFiles();
                endBySignal(signalNumber);
            }
        }
    }
    settleTakenInterruptions();
}

void settleTakenInterruptions() {
    if (!watching) return;
    // One question at a time: two sent at once would be one signal.
    const std::lock_guard<std::mutex> asking(questionMutex);
    // The watcher answers after acting on anything it took before the
    // question, which ends the process instead.
    if (pthread_kill(watcher, kQuestionSignal) != 0) return;
    while (sem_wait(&watcherAnswer) != 0) {
    }
}

bool beginPromptRead(const char* prompt) {
    // The library's reader never takes these; the wait below lets the
    // handlers have them.
    pthread_sigmask(SIG_BLOCK, &handledHere, &maskBeforePrompt);
    openConsole();
    consoleInput = consoleFd >= 0 ? consoleFd : STDIN_FILENO;
    // Not a terminal: the read takes what comes, and no key cancels it.
    const bool atTerminal = wakeUp[0] >= 0 && tcgetattr(consoleInput, &consoleState) == 0;
    if (atTerminal) {
        consoleNoted.store(true);
        // Before the prompt shows: from then on Ctrl+C cancels the entry,
        // and nothing typed shows.
        promptState.store(kPromptWaiting);
        termios quiet = consoleState;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(consoleInput, TCSANOW, &quiet);
    }
    writeAll(promptOutput(), prompt, std::strlen(prompt));
    entryRead = !atTerminal || awaitLine();
    return entryRead;
}

bool endPromptRead() {
    // A SIGINT held back during the read still cancels the entry.
    pthread_sigmask(SIG_SETMASK, &maskBeforePrompt, nullptr);
    const bool cancelled = promptState.exchange(kNoPrompt) == kPromptCancelled;
    if (consoleNoted.load()) tcsetattr(consoleInput, TCSANOW, &consoleState);
    consoleNoted.store(false);
    // The line a read ends with, where no read came.
    if (!entryRead) writeAll(promptOutput(), "\n", 1);
    char drained[16];
    while (read(wakeUp[0], drained, sizeof drained) > 0) {
    }
    return cancelled;
}

void holdBackInterruptions() { pthread_sigmask(SIG_BLOCK, &handledHere, &maskBeforeHold); }

void letInterruptionsThrough() { pthread_sigmask(SIG_SETMASK, &maskBeforeHold, nullptr); }

}  // namespace kelvo
