// The certificate and the key file, written as one pair: after any run,
// however it ended, both names hold files that belong together (the old
// pair or the new one), and nothing of the run is left beside them.
//
// A pair is in exactly one of these states; each call checks the state it
// needs and refuses any other, and moves the pair on success:
//
//   kEmpty        nothing done
//   kResolved     both names followed to the files they lead to (resolve)
//   kLocked       each folder that takes a staged file is locked, what a
//                 dead run left there is settled, and this run's journal
//                 names the pair there (lock; journal.h); then each file is
//                 staged beside its target or opened where it is written in
//                 place (prepare) and given its bytes (fill)
//   kCommitting   the commit point is passed: from here to the end of
//                 commit() nothing allocates or throws, and nothing that the
//                 journal names is removed except by settling it
//   kCommitted    every file in place, the journal gone (commit)
//   kAbandoned    the run failed and left the names as they were, with
//                 nothing of its own beside them
//   kLeftForRecovery  a failed commit could not be undone: the journal and
//                 the files it names stay for the next run, which settles it
//
// How files are written: a file is staged and renamed over its target
// (WriteWay::kReplace), written in place over a regular file in a folder
// that takes no new files (its old bytes kept in the journal first, and put
// back on undo), or written to a device, FIFO or descriptor (last of all,
// after every other file is in place: what is delivered there cannot be
// taken back, so it is delivered only once nothing else can fail).
//
// Leaving scope before the commit removes everything the run made; an
// interruption does the same at any moment outside a commit, and waits for
// a commit in progress.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "output/commit_record.h"
#include "output/file_failure.h"
#include "fs/file_system.h"
#include "output/folder_lock.h"
#include "output/journal.h"
#include "output/output_target.h"
#include "report/problem.h"

namespace kelvo {

enum class Role { kCertificate, kKey };

class OutputPair {
public:
    enum class State { kEmpty, kResolved, kLocked, kCommitting, kCommitted, kAbandoned, kLeftForRecovery };

    explicit OutputPair(fs::FileSystem& files = fs::systemFileSystem());
    ~OutputPair();
    OutputPair(const OutputPair&) = delete;
    OutputPair& operator=(const OutputPair&) = delete;

    // Each step gives no problem, or the one the run reports, built where
    // the failure happened and naming the file as the user gave it (or one
    // of the program's own files): resolve and prepare fail as the role's
    // file that cannot be opened (-67, -33), lock as a folder in use (-71),
    // fill and commit as the role's file that cannot be written (-70, -34);
    // two names of one file, found at resolve or lock, as -2.

    // Follows both names. A name that cannot be followed is reported by its
    // own file's step (prepare); resolve fails when both names are one file
    // or a name is one of the program's own.
    Status resolve(const std::string& certificateName, const std::string& keyName);

    // Takes the lock of every folder a file is staged in, waiting up to limit
    // for another run, settles what a dead run's journal there describes,
    // and begins this run's journal.
    Status lock(std::chrono::milliseconds limit);

    // Stages the role's file (owner-only for the key) or opens it where it
    // is written in place.
    Status prepare(Role role);

    // The role's bytes: a staged file takes them and starts its flush; bytes
    // for a file written in place are kept until the commit.
    Status fill(Role role, std::string_view content);

    // Puts both files in place as one step.
    Status commit();

    State state() const { return state_; }
    // The folder of a key file whose volume keeps no access lists (FAT,
    // exFAT, some shares): anyone who can read the volume can read the key.
    // Empty otherwise.
    const std::string& keyFolderWithoutAccessLists() const { return keyFolderWithoutAccessLists_; }
    const std::string& nameOf(Role role) const;

private:
    struct Member;
    Member& member(Role role);
    FailureDetail systemDetail(Role role, int error) const;
    FailureDetail reasonDetail(Role role, const std::string& reason) const;
    Problem openProblem(Role role, FailureDetail detail) const;
    Problem writeProblem(Role role, FailureDetail detail) const;
    bool namesOneFileIgnoringCase();
    Status prepareStaged(Member& file);
    Status readOld(Member& file, const std::string& name, std::string& content);
    Status copyOldFile(Member& file);
    Status keepOldContent(Member& file);
    CommitRecord commitRecord(CommitRecord::State state) const;
    Status reachCommitPoint();
    Status putInPlace();
    Status writeStream(Member& file);
    void clearCommit();
    void undo();
    void leaveForRecovery();
    void discard();

    fs::FileSystem& files_;
    State state_ = State::kEmpty;
    std::vector<Member> members_;  // certificate, key
    // Each folder that takes a staged file: its lock and this run's journal
    // there. The first is the primary.
    struct OutputFolder {
        std::unique_ptr<FolderLock> lock;
        Journal journal;
    };
    std::vector<OutputFolder> folders_;
    std::string pairId_;
    // Built before the commit point, so that the commit and its undo
    // allocate nothing after it.
    CommitRecord committed_;
    Settlement settlement_;
    std::string keyFolderWithoutAccessLists_;
};

}  // namespace kelvo
