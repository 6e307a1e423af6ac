// Preloaded into the program under test: each change of a terminal's
// settings that turns echo off takes a second more once it is made, as on a
// loaded machine. A signal sent when the echo goes off then arrives between
// that change and the read that follows it.
#include <ctime>

#include <dlfcn.h>
#include <termios.h>

extern "C" int tcsetattr(int fd, int when, const termios* settings) {
    using Tcsetattr = int (*)(int, int, const termios*);
    static const auto realTcsetattr = reinterpret_cast<Tcsetattr>(dlsym(RTLD_NEXT, "tcsetattr"));
    const int result = realTcsetattr(fd, when, settings);
    if (result == 0 && (settings->c_lflag & ECHO) == 0) {
        timespec delay{1, 0};
        while (nanosleep(&delay, &delay) != 0) {
        }
    }
    return result;
}
