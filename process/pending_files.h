// The files of this run that an interruption must remove: staged files not
// yet in place, backups of a commit in progress, and the folder locks'
// files. The interruption handler (a thread of its own, a signal handler
// on the thread a signal interrupts, or on Windows the console's) removes
// what is noted here; every change to the set, and every step of a commit,
// happens inside an InterruptionHold, so the handler never meets half a
// step.
//
// The names are kept in a fixed table, filled before any interruption can
// need it, so that a signal handler can walk it without allocating or
// locking.
#pragma once

#include <chrono>
#include <string>

namespace kelvo {

// While one exists, an interruption waits for it to end. Not nested. An
// interruption that arrived meanwhile ends the process when the hold ends:
// the thread that held it never goes on.
class InterruptionHold {
public:
    InterruptionHold();
    ~InterruptionHold();
    InterruptionHold(const InterruptionHold&) = delete;
    InterruptionHold& operator=(const InterruptionHold&) = delete;
};

// Room for what one run has pending at most: two staged files, two backups
// and two lock files during a commit (a recovery locks at most four folders,
// before anything is staged), and two to spare.
inline constexpr int kPendingFileSlots = 8;
// Bytes of a name with its end: PATH_MAX on Linux, where no longer name
// reaches a file; a Windows name of MAX_PATH characters in any code page.
inline constexpr int kPendingNameBytes = 4096;

// Call with a hold: the file at name is removed if the run is interrupted.
// False, with nothing noted, when the name is longer than any the system
// accepts or the table is full: the file is then not protected, and the
// caller must not keep it.
bool notePendingFile(const std::string& name);
void forgetPendingFile(const std::string& name);

// Removes every noted file. For the interruption watcher: holds
// interruptions back for good, so it never returns control to a commit.
// Safe on any thread; never returns an error.
void removePendingFiles();

// As removePendingFiles, unless a hold lasts longer than wait: then the
// files stay as a crash would leave them (the commit may be halfway) and
// false is returned. For an end the system gives only seconds.
bool removePendingFilesWithin(std::chrono::milliseconds wait);

// Removes every noted file without waiting for a hold: for a signal handler,
// only on a thread where holds block its signal (see holdBackInterruptions).
// Async-signal-safe.
void removePendingFilesNow();

// For tests that stand in for the interruption handler (a model file
// system): the names noted now, and a function told on the holding thread,
// inside the hold, when a hold starts (true) and when it ends (false). The
// program sets no observer; a hold then pays one test of a pointer.
using HoldObserver = void (*)(bool held, void* context);
void observeHolds(HoldObserver observer, void* context);
void visitPendingFiles(void (*visit)(const char* name, void* context), void* context);

}  // namespace kelvo
