// The journal of the output pair: in each folder that takes a staged file,
// the file kJournalFileName holds the commit record (commit_record.h) of
// the pair being written there. It has a life of its own, apart from the
// folder's lock, and these rules make a commit survive anything:
//
//   1. Write-ahead. A folder's journal names the pair ("staged", with its
//      pair id) and is flushed before any file of the pair is made there,
//      so no file of a pair ever exists that no journal names.
//   2. Commit point. Before any target is touched, "committed" (every
//      part: its names, identities, the new content's size and checksum,
//      the old bytes of a file written in place) is appended to every
//      journal of the pair and flushed, the primary folder's last. The
//      primary's flushed record is the commit point; appending (never
//      rewriting) keeps the "staged" record readable when a crash cuts the
//      second one short.
//   3. One ownership rule. A journal is acted on only when it is a regular
//      file with one name that belongs to the running user; a run as an
//      administrator also settles another user's journal by its content,
//      touching only files of that journal's owner. Any other run stops at
//      another user's journal and touches nothing. What belongs to a pair
//      is what its journal names (the pair id's names, checked against the
//      recorded identities and checksums), never "files of this user".
//   4. Removal. A journal is removed only by the run that settled it, after
//      the settled state is on the disk: secondary folders' before the
//      primary's. A run that ends for any reason before that (interrupted,
//      failed, out of memory, tired of waiting for a lock) leaves the
//      journal exactly as it found it.
//
// Settling ("recovery"), by the next run that locks the folder, before it
// does anything else there, holding the lock of every folder the record
// names:
//   - "staged", or "committed" while the primary's journal still says
//     "staged" for the pair: no target was touched; the pair's staged and
//     backup files are removed;
//   - "committed", forward when every part already holds its new file or
//     its staged file is still there and whole: the remaining renames are
//     made, then the backups removed;
//   - otherwise back: each renamed target that is its new file gets its
//     backup again (or is removed when there was no old file), each file
//     written in place gets its old bytes again, then the staged files go.
// Both directions are idempotent, so a settlement cut short at any point is
// settled again by the same rule. Nothing the names still need is removed:
// a backup only once every target holds its new file, a staged file only
// once its target holds the old one again (or never was touched).
//
// File-system model relied on (ext4's ordered mode, as the crash-consistency
// literature states it): names made, renamed and removed reach the disk in
// the order they were made, and a file's flush makes its data durable and
// every earlier name change with it; data not flushed may be lost.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "output/commit_record.h"
#include "output/file_failure.h"
#include "output/file_system.h"
#include "output/folder_lock.h"
#include "report/problem.h"

namespace kelvo {

// The locks a settlement works under: those the run holds, and those it
// takes for the moment (released when the set goes).
class LockSet {
public:
    LockSet(fs::FileSystem& files, std::vector<FolderLock*> held, std::chrono::milliseconds limit)
        : files_(files), held_(std::move(held)), limit_(limit) {}
    // The lock of the folder with this absolute name.
    Outcome<FolderLock*> lockOf(const std::string& absoluteFolder);

private:
    fs::FileSystem& files_;
    std::vector<FolderLock*> held_;
    std::chrono::milliseconds limit_;
    std::vector<std::unique_ptr<FolderLock>> taken_;
};

// Settles what a dead run's journal in the locked folder describes, and
// removes it; nothing to do when there is none. A settlement that stops
// ends the run as a folder in use (-71) and leaves the journal as it was
// found; its line names the file it stopped at.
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
    // Removes the journal (the pair is settled, or none of its files
    // exist); whether it is gone.
    bool remove();
    bool exists() const { return !name_.empty(); }

private:
    fs::FileSystem* files_ = nullptr;
    std::string name_;
    fs::File file_;
    std::uint64_t size_ = 0;
};

// The parts of a record as they are on the disk, and the two directions
// of a settlement; shared by recovery and by the live run's undo, which
// must neither allocate nor throw after its commit point.
struct PartOnDisk {
    const CommitRecord::Part* part = nullptr;
    std::string target;
    std::string staged;  // renamed parts
    std::string backup;  // renamed parts
    bool newHere = false;      // the target holds the new file (or new content)
    bool stagedWhole = false;  // renamed: the staged file is there and whole
};

// Names of each part; allocates.
std::vector<PartOnDisk> partsOnDisk(const CommitRecord& record);
// Puts every part back to its old file; a failure is reported as failed
// says. No allocation for renamed parts, failing included.
Status settleBack(fs::FileSystem& files, const CommitRecord& record, std::vector<PartOnDisk>& parts,
                  FileFailure& failed);

}  // namespace kelvo
