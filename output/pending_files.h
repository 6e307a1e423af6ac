// The files of this run that an interruption must remove: staged files not
// yet in place, backups of a commit in progress, and the folder locks'
// files. The interruption handler (a thread of its own, or on Windows the
// console's) removes what is noted here; every change to the set, and every
// step of a commit, happens inside an InterruptionHold, so the handler
// never meets half a step.
#pragma once

#include <string>

namespace kelvo {

// While one exists, an interruption waits for it to end.
class InterruptionHold {
public:
    InterruptionHold();
    ~InterruptionHold();
    InterruptionHold(const InterruptionHold&) = delete;
    InterruptionHold& operator=(const InterruptionHold&) = delete;
};

// Call with a hold: the file at name is removed if the run is interrupted.
void notePendingFile(const std::string& name);
void forgetPendingFile(const std::string& name);

// Removes every noted file. For the interruption handler: holds
// interruptions back for good, so it never returns control to a commit.
// Safe on any thread; never returns an error.
void removePendingFiles();

}  // namespace kelvo
