#include "output/interruptions.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "output/pending_files.h"

namespace kelvo {

namespace {

constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Small: the thread only waits and cleans up, and must start also under a
// tight address-space limit.
constexpr size_t kWatcherStack = 64 * 1024;

sigset_t watchedSignals;

std::atomic<bool> consoleNoted{false};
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

void* watchInterruptions(void*) {
    int signalNumber = 0;
    while (sigwait(&watchedSignals, &signalNumber) != 0) {
    }
    removePendingFiles();
    if (consoleNoted.load()) tcsetattr(consoleFd, TCSANOW, &consoleState);

    // Ends by the same signal, so that the shell and the parent see it.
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

}  // namespace

void guardProcess() {
    openClosedStandardDescriptors();
#ifdef __linux__
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    std::signal(SIGPIPE, SIG_IGN);

    // A signal ignored when the program starts (a background job's Ctrl+C,
    // nohup's hang-up) stays ignored.
    sigemptyset(&watchedSignals);
    for (const int signalNumber : kCaughtSignals) {
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset(&watchedSignals, signalNumber);
    }
    // Blocked here, before any other thread exists, so every thread blocks
    // them and only the watcher receives them.
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &watchedSignals, &previous);
    pthread_attr_t attributes;
    pthread_t watcher;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes, kWatcherStack);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&watcher, &attributes, watchInterruptions, nullptr) == 0;
        pthread_attr_destroy(&attributes);
    }
    // Without the thread the signals keep their default actions.
    if (!started) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void noteConsoleState() {
    if (consoleFd < 0) consoleFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (consoleFd >= 0 && tcgetattr(consoleFd, &consoleState) == 0) consoleNoted.store(true);
}

void forgetConsoleState() { consoleNoted.store(false); }

}  // namespace kelvo
