// The journal of the output pair: in each folder that takes a staged file,
// the file kJournalFileName holds the commit record (commit_record.h) of
// the pair being written there. It has a life of its own, apart from the
// folder's lock, and these rules make a commit survive anything:
//
//   1. Write-ahead. A folder's journal names the pair ("staged", with its
//      pair id) and is flushed before any file of the pair is made there,
//      so no file of a pair ever exists that no journal names.
//   2. Commit point. Before any target is touched, "committed" (every
//      part: its name, the old content's size and SHA-256, the new
//      content's, and the old and new bytes of a file written in place) is
//      appended to every journal of the pair and flushed, the primary
//      folder's last. The primary's flushed record is the commit point;
//      appending (never rewriting) keeps the "staged" record readable when
//      a crash cuts the second one short.
//   3. Only the user's own journal is acted on: a regular file with one
//      name whose open handle belongs to the user running the program. A
//      journal of anyone else, an administrator's run included, stops the
//      run and changes nothing: nobody's journal makes a run touch a file
//      that its owner could not touch.
//   4. Names relative to the journal. The files of the journal's own
//      folder are known by their names in it, whatever the folder is called
//      now (renamed, mounted elsewhere, reached through a bind mount); a
//      file in another folder is found by the name the writer used, and
//      trusted only for what it holds.
//   5. Content decides. A step acts on a file only once it has read that
//      the file holds what the step expects (settle() below); device and
//      file numbers decide nothing. A part that cannot be recognised by its
//      content stops the run, and nothing is changed.
//   6. Removal. A journal is removed only by the run that settled it, after
//      the settled state is on the disk: secondary folders' before the
//      primary's. A run that ends for any reason before that (interrupted,
//      failed, out of memory, tired of waiting for a lock) leaves the
//      journal exactly as it found it.
//
// One routine settles a record in a direction: the live commit runs it
// forward, its undo back, and the recovery of a dead run's journal either
// way, so the three cannot drift apart.
//
// Recovery, by the next run that locks the folder, before it does anything
// else there:
//   - "staged", or "committed" while the primary's journal still says
//     "staged" for the pair: no target was touched; the pair's staged and
//     backup files in this folder are removed with the journal;
//   - "committed": each part's files are read. Forward when the commit
//     point was passed and every part holds its new content or has its
//     whole staged file (a file written in place takes its new bytes from
//     the record); otherwise back: each target that holds the new content
//     gets its old content again (the backup, the recorded old bytes, or
//     no file where there was none). A part whose target holds anything
//     else was superseded by a later writer and is left alone.
// Both directions are idempotent, so a settlement cut short at any point is
// settled again by the same rule.
//
// File-system model relied on (ext4's ordered mode, as the crash-consistency
// literature states it): names made, renamed and removed reach the disk in
// the order they were made, and a file's flush makes its data durable and
// every earlier name change with it; data not flushed may be lost.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "output/commit_record.h"
#include "output/file_failure.h"
#include "fs/file_system.h"
#include "output/folder_lock.h"
#include "report/problem.h"

namespace kelvo {

// The locks a settlement works under: those the run holds, and those it
// takes for the moment (released when the set goes).
class LockSet {
public:
    LockSet(fs::FileSystem& files, std::vector<FolderLock*> held, std::chrono::milliseconds limit)
        : files_(files), held_(std::move(held)), limit_(limit) {}
    // The lock of the folder at name: one this run holds when the name
    // reaches the same folder (a bind mount, a second name), else taken.
    Outcome<FolderLock*> lockOf(const std::string& folder);
    // The folder this run holds whose own journal is of pairId and was
    // written there as writtenAs: that folder, whatever it is called now
    // (renamed, or reached by another name). Null when none is.
    FolderLock* holderOfJournal(const std::string& pairId, const std::string& writtenAs);

private:
    fs::FileSystem& files_;
    std::vector<FolderLock*> held_;
    std::chrono::milliseconds limit_;
    std::vector<std::unique_ptr<FolderLock>> taken_;
};

// Settles what a dead run's journal in the locked folder describes, and
// removes it; nothing to do when there is none. A settlement that stops
// ends the run as a folder in use (-71) and leaves the journal and every
// file it names as they were; its line names the journal and what it
// stopped at.
Status settleJournal(fs::FileSystem& files, const FolderLock& here, LockSet& locks);

// This run's journal in one folder.
class Journal {
public:
    // Creates the journal owner-only with the pair's "staged" record,
    // flushed, and notes it for removal at an interruption (inside one
    // hold). A journal that appeared under the lock fails as the system's
    // "File exists".
    Status begin(fs::FileSystem& files, const std::string& folder, const CommitRecord& staged);
    // Appends the "committed" record; flush() waits for it, startFlush()
    // only starts it. A failure is reported as failed says.
    Status appendCommitted(const std::string& text, FileFailure failed);
    void startFlush();
    Status flush(FileFailure failed);
    // From the commit on the journal outlives an interruption: only a
    // settlement removes it.
    void keep();
    // Removes the journal (none of the pair's files exist); whether it is
    // gone.
    bool remove();
    const std::string& name() const { return name_; }

private:
    fs::FileSystem* files_ = nullptr;
    std::string name_;
    fs::File file_;
};

enum class Direction { kForward, kBack };

// What a part's target holds, as read.
enum class Holds {
    kNothing,  // no file
    kOld,      // the content it had before the commit
    kNew,      // the pair's new content
    kWriting,  // written in place: a write of old or new bytes cut short (empty, or a prefix of either)
    kOther,    // anything else: a later writer's file, a link, a file of another kind
};

// One part of a record with its files' names, and what they hold.
struct PartOnDisk {
    const CommitRecord::Part* part = nullptr;
    std::string target;
    std::string staged;  // renamed parts
    std::string backup;  // renamed parts
    Holds now = Holds::kOld;
    bool stagedNew = false;  // renamed: the staged file is there and holds the new content
    bool backupOld = false;  // renamed: the backup is there and holds the old content
    // How a failure on this part is reported: made beforehand, so that
    // reporting it allocates nothing.
    FileFailure failed{failure::kOutputFilesBusy};

    // Left alone by either direction: a later writer replaced it.
    bool superseded() const;
    bool canGo(Direction direction) const;
};

// A record as one settlement plays it.
struct Settlement {
    std::vector<PartOnDisk> parts;
    std::vector<std::string> folders;   // of the renamed parts, each once: flushed after the moves
    std::vector<std::string> journals;  // removed in this order once every file is settled
    const char* pause = "recovering";   // the pause point between two moves (test builds)
};

// The settlement of a record whose files are at these folders (the record's
// own names, or where this run reaches them); allocates. Parts start as
// nothing has been done: every target old, every staged file whole.
Settlement settlementOf(const CommitRecord& record, const std::vector<std::string>& folders);

// Moves every part that is not superseded to what the direction needs;
// a part that cannot go (checked first for every part) fails with ENOENT,
// and nothing is moved. A failure is reported as its part's. Allocates
// nothing, failing included.
Status placeParts(fs::FileSystem& files, Settlement& settlement, Direction direction);
// Once placeParts succeeded: removes the pair's staged files and backups,
// then the journals in their order; a failure is reported as the first
// part's. Allocates nothing, failing included.
Status finishSettlement(fs::FileSystem& files, Settlement& settlement);

}  // namespace kelvo
