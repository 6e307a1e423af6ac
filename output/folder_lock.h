// The lock of one output folder: mutual exclusion between runs of this
// program that write there, and nothing else (what a commit must survive is
// in the folder's journal, journal.h).
//
// The lock is the file kLockFileName in the folder, opened (created
// owner-only when missing) without following a link and without waiting on
// anything, and locked with the system's exclusive lock, which the system
// drops when the process ends however it ends. A file of any other kind at
// that name (a FIFO, a folder) is refused at once.
//
// States of a FolderLock: held, from take() to the end of its life. Inside
// one interruption hold, take() opens (or creates) the file, locks it,
// checks that it is still the file at that name (the run that held it
// before may have removed it meanwhile) and notes it for removal at an
// interruption; so an interruption either finds no lock file of this run
// or finds it noted. It is removed while still held when the lock goes, so
// a run that ends never leaves it behind, and a run that dies leaves a file
// whose lock the system has dropped: the next run takes it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "fs/file_system.h"
#include "report/problem.h"

namespace kelvo {

class FolderLock {
public:
    // Waits up to limit for another run. Gives the lock, or none (null) where
    // no file can be created in the folder: nothing is staged there, so
    // nothing there needs one. A failure ends the run as a folder in use;
    // its line names the folder as shownAs (the output file's name as the
    // user gave it, or the folder).
    static Outcome<std::unique_ptr<FolderLock>> take(fs::FileSystem& files, const std::string& folder,
                                                     const std::string& shownAs, std::chrono::milliseconds limit);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    const std::string& folder() const { return folder_; }
    const std::string& absoluteFolder() const { return absoluteFolder_; }
    const fs::FileIdentity& folderIdentity() const { return folderIdentity_; }

private:
    FolderLock(fs::FileSystem& files, std::string folder);
    fs::FileSystem& files_;
    std::string folder_;
    std::string absoluteFolder_;
    fs::FileIdentity folderIdentity_;
    std::string lockName_;
    fs::File file_;
    bool removeAtEnd_ = true;
    bool held_ = false;  // the folder's handle (fs::FileSystem::holdFolder)
};

// Whether a failure to create a file means that the user may not create
// files in that folder (then a file there is written in place, and the
// folder needs no lock).
bool errorMeansNoCreate(int error);

// How long a run waits for another one that writes the same folder: a run
// takes well under a second, unless a prompt waits for its user.
inline constexpr std::chrono::seconds kFolderLockWait{30};
std::chrono::milliseconds folderLockWait();

}  // namespace kelvo
