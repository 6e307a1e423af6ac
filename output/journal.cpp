#include "output/journal.h"

#include <algorithm>
#include <cerrno>

#include <openssl/crypto.h>

#include "output/path_names.h"
#include "process/interruptions.h"
#include "process/pending_files.h"

namespace kelvo {

namespace {

// A journal holds two records at most, each with a few KiB of old bytes of
// a file written in place (kInPlaceLimit in output_pair.cpp).
constexpr std::size_t kJournalLimit = 40 * 1024 * 1024;

// Which files a settlement may act on: any the record names (a journal of
// this user), or only those of the journal's owner (another user's journal
// settled by an administrator).
struct Owner {
    bool foreign = false;
    fs::FileStatus journal;
    bool allows(const fs::FileStatus& file) const {
        return !foreign || (file.owner == journal.owner && file.ownedByUser == journal.ownedByUser);
    }
};

// The last whole record of a journal's text: the "committed" one when its
// append was finished, the "staged" one otherwise.
std::optional<CommitRecord> lastRecord(std::string_view text) {
    const std::string_view kEnd = "\nend\n";
    const std::size_t firstEnd = text.find(kEnd);
    if (firstEnd == std::string_view::npos) return std::nullopt;
    std::optional<CommitRecord> first = parseCommitRecord(text.substr(0, firstEnd + kEnd.size()));
    if (!first) return std::nullopt;
    const std::string_view rest = text.substr(firstEnd + kEnd.size());
    if (rest.empty()) return first;
    std::optional<CommitRecord> second = parseCommitRecord(rest);
    if (second && second->pairId == first->pairId) return second;
    return first;
}

struct FoundJournal {
    std::string name;
    Owner owner;
    std::optional<CommitRecord> record;  // nothing: written, never flushed; no file of it was made
};

// A settlement's failure on a file: the system's text for it, or a reason.
Problem systemProblem(const std::string& name, int error) {
    return Problem(failure::kOutputFilesBusy, FailureDetail::systemErrorFor(name, error));
}

Problem reasonProblem(const std::string& name, const std::string& reason) {
    return Problem(failure::kOutputFilesBusy, FailureDetail::line("'" + name + "': " + reason));
}

// The journal in folder, when there is one this run may act on.
Outcome<std::optional<FoundJournal>> findJournal(fs::FileSystem& files, const std::string& folder) {
    FoundJournal journal;
    journal.name = path::joinName(folder, kJournalFileName);
    fs::FileStatus atName;
    if (!files.status(journal.name, atName)) return systemProblem(journal.name, errno);
    if (atName.kind == fs::FileKind::kMissing) return std::optional<FoundJournal>();
    fs::File file;
    fs::FileStatus opened;
    constexpr const char* kNotAFile = "not a regular file with one name";
    const auto foreign = [&](const fs::FileStatus& status) {
        return reasonProblem(journal.name, "left by a run of " + files.describeOwner(status) +
                                               "; only that user or an administrator can settle it");
    };
    if (atName.kind != fs::FileKind::kRegular || atName.isLink) return reasonProblem(journal.name, kNotAFile);
    if (!files.openForReading(journal.name, file) || !files.statusOf(file, opened)) {
        const int error = errno;
        // Another user's journal that this user may not even read.
        if (!atName.ownedByUser && (error == EACCES || error == EPERM)) return foreign(atName);
        return systemProblem(journal.name, error);
    }
    if (opened.kind != fs::FileKind::kRegular || opened.links != 1) return reasonProblem(journal.name, kNotAFile);
    if (!opened.ownedByUser) {
        if (!files.runsAsAdministrator()) return foreign(opened);
        journal.owner = Owner{true, opened};
    }
    std::string text;
    if (!files.read(file, text, kJournalLimit)) return systemProblem(journal.name, errno);
    journal.record = lastRecord(text);
    OPENSSL_cleanse(text.data(), text.size());  // old bytes of a key written in place
    return std::optional<FoundJournal>(std::move(journal));
}

// Whether the file holds what the part says its new content is. A file
// that cannot be read stops the settlement: it decides nothing on a file
// it could not see.
Outcome<bool> holdsNewContent(fs::FileSystem& files, const std::string& name, const CommitRecord::Part& part,
                              FileFailure& failed) {
    fs::File file;
    std::string content;
    if (!files.openForReading(name, file) || !files.read(file, content, part.size + 1)) return failed.with(errno);
    const bool whole = content.size() == part.size && contentDigest(content) == part.digest;
    OPENSSL_cleanse(content.data(), content.size());  // a key's text
    return whole;
}

// Reported on the part's target.
Status inspect(fs::FileSystem& files, const Owner& owner, PartOnDisk& disk) {
    const CommitRecord::Part& part = *disk.part;
    FileFailure failed(failure::kOutputFilesBusy, disk.target);
    fs::FileStatus target;
    if (!files.status(disk.target, target)) return failed.with(errno);
    if (target.kind != fs::FileKind::kMissing && !owner.allows(target)) return failed.with(EPERM);
    if (!part.renamed) {
        disk.newHere = false;
        if (target.kind != fs::FileKind::kRegular) return kSucceeded;
        const Outcome<bool> whole = holdsNewContent(files, disk.target, part, failed);
        if (!whole) return whole.error();
        disk.newHere = *whole;
        return kSucceeded;
    }
    fs::FileStatus staged;
    if (!files.status(disk.staged, staged)) return failed.with(errno);
    disk.newHere = target.kind == fs::FileKind::kRegular && target.identity == part.newFile;
    disk.stagedWhole = false;
    const bool stagedHere = staged.kind == fs::FileKind::kRegular && !staged.isLink &&
                            staged.identity == part.newFile && owner.allows(staged);
    if (!stagedHere) return kSucceeded;
    const Outcome<bool> whole = holdsNewContent(files, disk.staged, part, failed);
    if (!whole) return whole.error();
    disk.stagedWhole = *whole;
    return kSucceeded;
}

// Each folder once: a pair in one folder costs one flush.
Status flushFolders(fs::FileSystem& files, const CommitRecord& record, FileFailure& failed) {
    for (std::size_t i = 0; i < record.parts.size(); ++i) {
        const std::string& folder = record.parts[i].folder;
        bool earlier = false;
        for (std::size_t j = 0; j < i; ++j) earlier = earlier || record.parts[j].folder == folder;
        if (!earlier && !files.flushFolder(folder)) return failed.with(errno);
    }
    return kSucceeded;
}

// Removes name when it is the file the record says (or, for a name only
// the pair uses, any file of an allowed owner); nothing there is fine.
Status removeIfPairs(fs::FileSystem& files, const Owner& owner, const std::string& name, FileFailure& failed) {
    fs::FileStatus status;
    if (!files.status(name, status)) return failed.with(errno);
    if (status.kind == fs::FileKind::kMissing) return kSucceeded;
    if (!owner.allows(status) || status.kind == fs::FileKind::kDirectory) return failed.with(EPERM);
    if (!files.remove(name) && errno != ENOENT) return failed.with(errno);
    return kSucceeded;
}

Status settleForward(fs::FileSystem& files, const Owner& owner, const CommitRecord& record,
                     std::vector<PartOnDisk>& parts, FileFailure& failed) {
    bool renamed = false;
    for (PartOnDisk& disk : parts) {
        if (disk.newHere) continue;
        if (renamed) pauseAt("recovering");
        if (!files.rename(disk.staged, disk.target)) return failed.with(errno);
        renamed = true;
        disk.newHere = true;
        disk.stagedWhole = false;
    }
    if (Status problem = flushFolders(files, record, failed)) return problem;
    for (const PartOnDisk& disk : parts) {
        if (!disk.part->renamed) continue;
        if (Status problem = removeIfPairs(files, owner, disk.backup, failed)) return problem;
    }
    return kSucceeded;
}

// Writes a part's old bytes over its file written in place.
Status putOldContentBack(fs::FileSystem& files, const PartOnDisk& disk, FileFailure& failed) {
    const CommitRecord::Part& part = *disk.part;
    fs::File file;
    if (!files.openForWriting(disk.target, file) || !files.truncate(file) ||
        (!part.oldContent.empty() && !files.write(file, part.oldContent.data(), part.oldContent.size())) ||
        !files.flush(file) || !file.close())
        return failed.with(errno);
    return kSucceeded;
}

// The record of the journal in folder; nothing when there is none, or none
// this run may read.
std::optional<CommitRecord> journalRecordIn(fs::FileSystem& files, const std::string& folder) {
    const Outcome<std::optional<FoundJournal>> found = findJournal(files, folder);
    if (!found || !*found) return std::nullopt;
    return (*found)->record;
}

// Removes the journal of the pair in each folder the record names, the
// primary's last: until it goes, a settlement can start again.
Status removeJournals(fs::FileSystem& files, const CommitRecord& record, const std::string& here,
                      FileFailure& failed) {
    std::vector<std::string> folders;
    for (const CommitRecord::Part& part : record.parts)
        if (part.renamed && part.folder != record.primaryFolder &&
            std::find(folders.begin(), folders.end(), part.folder) == folders.end())
            folders.push_back(part.folder);
    if (std::find(folders.begin(), folders.end(), here) == folders.end() && here != record.primaryFolder)
        folders.push_back(here);
    folders.push_back(record.primaryFolder);
    for (const std::string& folder : folders) {
        const std::optional<CommitRecord> there = journalRecordIn(files, folder);
        if (!there || there->pairId != record.pairId) continue;
        const std::string name = path::joinName(folder, kJournalFileName);
        if (!files.remove(name) && errno != ENOENT) return failed.with(errno);
    }
    return kSucceeded;
}

}  // namespace

Outcome<FolderLock*> LockSet::lockOf(const std::string& absoluteFolder) {
    for (FolderLock* lock : held_)
        if (lock->absoluteFolder() == absoluteFolder) return lock;
    Outcome<std::unique_ptr<FolderLock>> taken = FolderLock::take(files_, absoluteFolder, absoluteFolder, limit_);
    if (!taken) return taken.error();
    // A folder that takes no files cannot be settled.
    if (*taken == nullptr) return systemProblem(absoluteFolder, EACCES);
    held_.push_back(taken->get());
    taken_.push_back(std::move(*taken));
    return held_.back();
}

std::vector<PartOnDisk> partsOnDisk(const CommitRecord& record) {
    std::vector<PartOnDisk> parts(record.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const CommitRecord::Part& part = record.parts[i];
        parts[i].part = &part;
        parts[i].target = path::joinName(part.folder, part.last);
        if (part.renamed) {
            parts[i].staged = path::joinName(part.folder, stagedName(record.pairId, part.role));
            parts[i].backup = path::joinName(part.folder, backupName(record.pairId, part.role));
        }
    }
    return parts;
}

Status settleBack(fs::FileSystem& files, const CommitRecord& record, std::vector<PartOnDisk>& parts,
                  FileFailure& failed) {
    const Owner anyOwner;
    // Every backup that is needed is there before anything moves: an undo
    // that could do only half would mix the pair.
    for (const PartOnDisk& disk : parts) {
        const CommitRecord::Part& part = *disk.part;
        if (!disk.newHere || !part.renamed || !part.hadOld) continue;
        fs::FileStatus backup;
        if (!files.status(disk.backup, backup)) return failed.with(errno);
        // The only copy of the old file is gone: nothing to undo to.
        if (backup.kind != fs::FileKind::kRegular || backup.isLink || backup.identity != part.oldFile)
            return failed.with(ENOENT);
    }
    bool renamed = false;
    for (PartOnDisk& disk : parts) {
        if (!disk.newHere) continue;
        const CommitRecord::Part& part = *disk.part;
        if (!part.renamed) {
            if (Status problem = putOldContentBack(files, disk, failed)) return problem;
        } else if (part.hadOld) {
            if (renamed) pauseAt("recovering");
            renamed = true;
            if (!files.rename(disk.backup, disk.target)) return failed.with(errno);
        } else if (!files.remove(disk.target) && errno != ENOENT) {
            return failed.with(errno);
        }
        disk.newHere = false;
    }
    if (Status problem = flushFolders(files, record, failed)) return problem;
    for (const PartOnDisk& disk : parts) {
        if (!disk.part->renamed) continue;
        if (Status problem = removeIfPairs(files, anyOwner, disk.staged, failed)) return problem;
        if (Status problem = removeIfPairs(files, anyOwner, disk.backup, failed)) return problem;
    }
    return kSucceeded;
}

Status settleJournal(fs::FileSystem& files, const FolderLock& here, LockSet& locks) {
    Outcome<std::optional<FoundJournal>> found = findJournal(files, here.folder());
    if (!found) return found.error();
    if (!*found) return kSucceeded;
    const FoundJournal& journal = **found;
    const Owner& owner = journal.owner;
    const auto removeJournal = [&]() -> Status {
        if (!files.remove(journal.name) && errno != ENOENT) return systemProblem(journal.name, errno);
        return kSucceeded;
    };
    // Written and never flushed: by the write-ahead rule no file of its
    // pair was made.
    if (!journal.record) return removeJournal();
    const CommitRecord& record = *journal.record;
    bool touched = record.state == CommitRecord::State::kCommitted;
    if (touched && record.primaryFolder != here.absoluteFolder()) {
        if (Outcome<FolderLock*> lock = locks.lockOf(record.primaryFolder); !lock) return lock.error();
        const std::optional<CommitRecord> primary = journalRecordIn(files, record.primaryFolder);
        if (primary && primary->pairId == record.pairId)
            touched = primary->state == CommitRecord::State::kCommitted;
    }
    if (!touched) {
        // No target was touched: the pair's own files in this folder go.
        for (const char* role : {"crt", "key"}) {
            for (const std::string& last : {stagedName(record.pairId, role), backupName(record.pairId, role)}) {
                const std::string name = path::joinName(here.folder(), last);
                FileFailure failed(failure::kOutputFilesBusy, name);
                if (Status problem = removeIfPairs(files, owner, name, failed)) return problem;
            }
        }
        return removeJournal();
    }

    for (const CommitRecord::Part& part : record.parts) {
        if (!part.renamed) continue;
        if (Outcome<FolderLock*> lock = locks.lockOf(part.folder); !lock) return lock.error();
    }
    std::vector<PartOnDisk> parts = partsOnDisk(record);
    for (PartOnDisk& disk : parts)
        if (Status problem = inspect(files, owner, disk)) return problem;
    const bool forwardPossible = std::all_of(parts.begin(), parts.end(), [](const PartOnDisk& disk) {
        return disk.newHere || disk.stagedWhole;
    });
    FileFailure failed(failure::kOutputFilesBusy, journal.name);
    if (forwardPossible) {
        if (Status problem = settleForward(files, owner, record, parts, failed)) return problem;
    } else {
        for (const PartOnDisk& disk : parts) {
            if (disk.newHere && disk.part->renamed && disk.part->hadOld) {
                fs::FileStatus backup;
                if (!files.status(disk.backup, backup)) return systemProblem(disk.backup, errno);
                if (!owner.allows(backup))
                    return reasonProblem(journal.name,
                                         "cannot be settled: its backup '" + disk.backup + "' belongs to another user");
            }
        }
        // A file written in place gets its old bytes back whatever it holds
        // now: the commit may have been cut short inside its write.
        for (PartOnDisk& disk : parts) disk.newHere = disk.newHere || !disk.part->renamed;
        if (Status problem = settleBack(files, record, parts, failed)) return problem;
    }
    FileFailure journalsFailed(failure::kOutputFilesBusy, journal.name);
    return removeJournals(files, record, here.absoluteFolder(), journalsFailed);
}

Status Journal::begin(fs::FileSystem& files, const std::string& folder, const CommitRecord& staged) {
    files_ = &files;
    const std::string name = path::joinName(folder, kJournalFileName);
    const std::string text = formatCommitRecord(staged);
    const auto failed = [&](int error) {
        return Problem(failure::kOutputFilesBusy, FailureDetail::systemErrorFor(name, error));
    };
    {
        InterruptionHold hold;
        if (!files.createNew(name, fs::Access::kOwnerOnly, file_)) return failed(errno);
        if (!notePendingFile(name)) {
            files.remove(name);
            return failed(ENAMETOOLONG);
        }
        name_ = name;
    }
    if (!files.write(file_, text.data(), text.size()) || !files.flush(file_)) return failed(errno);
    size_ = text.size();
    return kSucceeded;
}

Status Journal::appendCommitted(const std::string& text, FileFailure failed) {
    if (!files_->write(file_, text.data(), text.size())) return failed.with(errno);
    size_ += text.size();
    return kSucceeded;
}

void Journal::startFlush() { files_->startFlush(file_); }

Status Journal::flush(FileFailure failed) {
    if (!files_->flush(file_)) return failed.with(errno);
    return kSucceeded;
}

void Journal::keep() {
    forgetPendingFile(name_);
    file_.close();
    name_.clear();
}

bool Journal::remove() {
    if (name_.empty()) return true;
    file_.close();
    const bool removed = files_->remove(name_) || errno == ENOENT;
    forgetPendingFile(name_);
    name_.clear();
    return removed;
}

}  // namespace kelvo
