#include "output/folder_lock.h"

#include <cerrno>
#include <thread>

#include "output/commit_record.h"
#include "fs/path_names.h"
#include "process/interruptions.h"
#include "process/pending_files.h"

namespace kelvo {

namespace {

constexpr std::chrono::milliseconds kLockRetry{20};

}  // namespace

// A read-only file system is not such a folder: nothing can be written
// there at all, which the system's own text says best.
bool errorMeansNoCreate(int error) { return error == EACCES || error == EPERM; }

FolderLock::FolderLock(fs::FileSystem& files, std::string folder)
    : files_(files), folder_(std::move(folder)), lockName_(path::joinName(folder_, kLockFileName)) {}

Outcome<std::unique_ptr<FolderLock>> FolderLock::take(fs::FileSystem& files, const std::string& folder,
                                                      const std::string& shownAs, std::chrono::milliseconds limit) {
    const auto failed = [&](int error) {
        return Problem(failure::kOutputFilesBusy, FailureDetail::systemErrorFor(shownAs, error));
    };
    std::unique_ptr<FolderLock> taking(new FolderLock(files, folder));
    const auto notAFile = [&] {
        return Problem(failure::kOutputFilesBusy,
                       FailureDetail::line("'" + taking->lockName_ + "': not a regular file with one name"));
    };
    fs::FileStatus folderStatus;
    if (!files.status(folder, folderStatus) || !files.absoluteName(folder, taking->absoluteFolder_))
        return failed(errno);
    taking->folderIdentity_ = folderStatus.identity;
    // From here every call on a name in the folder goes through one handle
    // of it: the folder cannot be swapped for another (or a link) between
    // a check and the use that follows it.
    if (!files.holdFolder(folder, taking->absoluteFolder_, taking->folderIdentity_)) return failed(errno);
    taking->held_ = true;
    const std::string& name = taking->lockName_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            InterruptionHold hold;
            fs::File file;
            // Windows may not even tell what another account's lock file
            // is: taken as there, and not this run's.
            fs::FileStatus before;
            if (!files.status(name, before)) before.kind = fs::FileKind::kRegular;
            if (files.openLockFile(name, file)) {
                // A lock file this run made and could not use goes again,
                // also when memory runs out here.
                struct MadeHere {
                    fs::FileSystem& files;
                    const std::string& name;
                    bool made;
                    ~MadeHere() {
                        if (made) files.remove(name);
                    }
                } madeHere{files, name, before.kind == fs::FileKind::kMissing};
                fs::FileStatus opened, atName;
                if (!files.statusOf(file, opened)) return failed(errno);
                if (opened.kind == fs::FileKind::kRegular && opened.links == 0) {
                    madeHere.made = false;
                    continue;  // removed by the run that held it as it ended: take the next one
                }
                if (opened.kind != fs::FileKind::kRegular || opened.links != 1) return notAFile();
                if (files.tryLock(file)) {
                    if (!files.status(name, atName)) return failed(errno);
                    if (atName.kind == fs::FileKind::kRegular && !atName.isLink &&
                        atName.identity == opened.identity) {
                        if (!notePendingFile(name)) return failed(ENAMETOOLONG);
                        // Another user's lock file (one open to everyone) is
                        // only used: it is not this run's to remove.
                        madeHere.made = false;
                        taking->removeAtEnd_ = opened.ownedByUser;
                        if (!taking->removeAtEnd_) forgetPendingFile(name);
                        taking->file_ = std::move(file);
                        return taking;
                    }
                    madeHere.made = false;
                    continue;  // removed by the run that held it: take the next one
                }
                const int error = errno;
                madeHere.made = madeHere.made && error != EWOULDBLOCK;  // another run's now
                if (error != EWOULDBLOCK) return failed(error);
            } else {
                const int error = errno;
                fs::FileStatus existing;
                if (!files.status(name, existing)) existing.kind = fs::FileKind::kRegular;  // as above
                if (existing.kind == fs::FileKind::kDirectory || existing.kind == fs::FileKind::kOther ||
                    existing.isLink)
                    return notAFile();
                if (!errorMeansNoCreate(error)) return failed(error);
                // A folder where no file can be created needs no lock: nothing
                // is staged there. A lock file that exists and cannot be
                // opened is another user's run (or, on Windows, one being
                // removed): wait for it as for any other.
                if (existing.kind == fs::FileKind::kMissing) return std::unique_ptr<FolderLock>();
            }
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Problem(failure::kOutputFilesBusy,
                           FailureDetail::line("another run of the program is using '" + shownAs + "'"));
        std::this_thread::sleep_for(kLockRetry);
    }
}

FolderLock::~FolderLock() {
    if (file_.isOpen()) {  // else never held: the file at that name is not this run's
        InterruptionHold hold;
        forgetPendingFile(lockName_);
        // A platform's call may allocate (a wide name); a lock file that
        // memory does not let go stays for the next run, which uses it.
        try {
            if (removeAtEnd_) files_.remove(lockName_);
        } catch (...) {
        }
        file_.close();
    }
    if (held_) files_.releaseFolder(folder_);
}

}  // namespace kelvo
