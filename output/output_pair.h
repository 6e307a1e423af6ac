// The certificate and the key file, written as one pair: after any run,
// however it ended, both names hold files that belong together (the old
// pair or the new one), and nothing of the run is left beside them.
//
// A pair moves through these states; each call moves it one step on
// success and leaves it where it was on failure:
//
//   kResolved   both names followed to the files they lead to (resolve)
//   kLocked     each folder that takes a staged file is locked, and what a
//               dead run left there was recovered first (lock)
//   kPrepared   each file staged beside its target, or opened where it is
//               written in place (prepare, once for each role)
//   kFilled     each file's bytes given (fill, once for each role): staged
//               files are written and flushed, bytes for a file written in
//               place are kept (a key's in secure memory)
//   kCommitted  every file in place (commit)
//
// Leaving scope before kCommitted removes every staged file; an
// interruption does the same at any moment outside a commit, and waits for
// a commit in progress. How a commit survives a crash is described at the
// top of output_pair.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/commit_record.h"
#include "output/file_system.h"
#include "output/output_target.h"

namespace kelvo {

enum class Role { kCertificate, kKey };

// What went wrong, for the failure line: the role it concerns, the system's
// error number and, where the system's text would not say it, a reason.
struct OutputProblem {
    Role role = Role::kCertificate;
    int error = 0;
    std::string reason;  // empty: the system's text for error
    std::string busyName;  // for a lock another run holds: the name given for its folder
};

class FolderLock;

class OutputPair {
public:
    explicit OutputPair(fs::FileSystem& files = fs::systemFileSystem());
    ~OutputPair();
    OutputPair(const OutputPair&) = delete;
    OutputPair& operator=(const OutputPair&) = delete;

    // Follows both names. A name that cannot be followed is reported by its
    // own file's step (prepare); true unless both names are one file.
    bool resolve(const std::string& certificateName, const std::string& keyName);

    // Takes the lock of every folder a file is staged in, waiting up to limit
    // for another run, and completes or undoes a commit that a dead run left
    // there. False with problem.busyName set when another run still holds a
    // lock, with problem.error for any other failure.
    bool lock(std::chrono::milliseconds limit);

    // Stages the role's file (owner-only for the key) or opens it where it
    // is written in place.
    bool prepare(Role role);

    // The role's bytes: a staged file takes them and is flushed; bytes for a
    // file written in place are kept until the commit.
    bool fill(Role role, std::string_view content);

    // Puts both files in place as one step; see output_pair.cpp.
    bool commit();

    const OutputProblem& problem() const { return problem_; }
    const std::string& nameOf(Role role) const;

private:
    struct Member;
    Member& member(Role role);
    const Member& ownerOf(const FolderLock& lock) const;
    CommitRecord::Part partOf(const Member& file) const;
    bool fail(Role role, int error, std::string reason = {});
    bool prepareStaged(Member& file);
    bool writeInPlace(Member& file);
    bool recordCommit(CommitRecord::State state);
    bool makeBackups();
    void discardStaged();

    fs::FileSystem& files_;
    std::vector<Member> members_;  // certificate, key
    std::vector<std::unique_ptr<FolderLock>> locks_;
    std::string pairId_;
    bool committed_ = false;
    bool keepForRecovery_ = false;  // a failed undo: the next run finishes it
    OutputProblem problem_;
};

// Completes or undoes the commit whose record the lock of a folder holds,
// taking the other folder's lock for as long as it needs it. Also used by
// tests to recover a disk on which a run "crashed". False with errno when
// the pair could not be brought back to a matching state; the record stays
// for the next run.
bool recoverFolder(fs::FileSystem& files, FolderLock& lock, std::chrono::milliseconds limit);

// The lock of one output folder: the file kLockFileName in it, created
// owner-only, locked, checked to be still the file at that name, and
// removed while still held at the end, so that it is never left behind
// after a run that ends and never blocks the next run after one that dies.
// The file's content is the commit record.
class FolderLock {
public:
    // Waits up to limit. False with errno: EWOULDBLOCK when another run
    // holds it then; any other error of the system. A folder where no file
    // can be created needs no lock: true with held() false.
    static bool take(fs::FileSystem& files, const std::string& folder, std::chrono::milliseconds limit,
                     std::unique_ptr<FolderLock>& lock);
    ~FolderLock();

    bool held() const { return file_.isOpen(); }
    const std::string& folder() const { return folder_; }
    const std::string& absoluteFolder() const { return absoluteFolder_; }
    const fs::FileIdentity& folderIdentity() const { return folderIdentity_; }

    // The record a run of this user left; kNone for an empty file or one of
    // another user.
    CommitRecord record() const;
    // Replaces the record; flush makes it durable (startFlush begins that).
    bool writeRecord(const CommitRecord& record);
    void startFlush();
    bool flush();
    // Keeps the lock file at the end: it holds a record the next run needs.
    void keepFile() { keepFile_ = true; }

private:
    FolderLock(fs::FileSystem& files) : files_(files) {}
    fs::FileSystem& files_;
    std::string folder_;
    std::string absoluteFolder_;
    fs::FileIdentity folderIdentity_;
    std::string lockName_;
    fs::File file_;
    bool ownRecord_ = false;  // the file belongs to this user: its record can be trusted
    bool keepFile_ = false;
};

}  // namespace kelvo
