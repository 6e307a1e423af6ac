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

// The journal in folder, when there is one this run may act on.
bool findJournal(fs::FileSystem& files, const std::string& folder, std::optional<FoundJournal>& found,
                 JournalProblem& problem) {
    found.reset();
    FoundJournal journal;
    journal.name = path::joinName(folder, kJournalFileName);
    problem.name = journal.name;
    fs::FileStatus atName;
    if (!files.status(journal.name, atName)) {
        problem.error = errno;
        return false;
    }
    if (atName.kind == fs::FileKind::kMissing) return true;
    fs::File file;
    fs::FileStatus opened;
    if (atName.kind != fs::FileKind::kRegular || atName.isLink) {
        problem.kind = JournalProblem::Kind::kNotAFile;
        return false;
    }
    if (!files.openForReading(journal.name, file) || !files.statusOf(file, opened)) {
        problem.error = errno;
        // Another user's journal that this user may not even read.
        if (!atName.ownedByUser && (problem.error == EACCES || problem.error == EPERM)) {
            problem.kind = JournalProblem::Kind::kForeign;
            problem.detail = files.describeOwner(atName);
        }
        return false;
    }
    if (opened.kind != fs::FileKind::kRegular || opened.links != 1) {
        problem.kind = JournalProblem::Kind::kNotAFile;
        return false;
    }
    if (!opened.ownedByUser) {
        if (!files.runsAsAdministrator()) {
            problem.kind = JournalProblem::Kind::kForeign;
            problem.detail = files.describeOwner(opened);
            return false;
        }
        journal.owner = Owner{true, opened};
    }
    std::string text;
    if (!files.read(file, text, kJournalLimit)) {
        problem.error = errno;
        return false;
    }
    journal.record = lastRecord(text);
    OPENSSL_cleanse(text.data(), text.size());  // old bytes of a key written in place
    found = std::move(journal);
    return true;
}

// Whether the file holds what the part says its new content is; false
// with errno when it cannot be read (a settlement then stops: it decides
// nothing on a file it could not see).
bool holdsNewContent(fs::FileSystem& files, const std::string& name, const CommitRecord::Part& part, bool& whole) {
    fs::File file;
    std::string content;
    if (!files.openForReading(name, file) || !files.read(file, content, part.size + 1)) return false;
    whole = content.size() == part.size && contentDigest(content) == part.digest;
    OPENSSL_cleanse(content.data(), content.size());  // a key's text
    return true;
}

bool inspect(fs::FileSystem& files, const Owner& owner, PartOnDisk& disk) {
    const CommitRecord::Part& part = *disk.part;
    fs::FileStatus target;
    if (!files.status(disk.target, target)) return false;
    if (target.kind != fs::FileKind::kMissing && !owner.allows(target)) {
        errno = EPERM;
        return false;
    }
    if (!part.renamed) {
        disk.newHere = false;
        return target.kind != fs::FileKind::kRegular || holdsNewContent(files, disk.target, part, disk.newHere);
    }
    fs::FileStatus staged;
    if (!files.status(disk.staged, staged)) return false;
    disk.newHere = target.kind == fs::FileKind::kRegular && target.identity == part.newFile;
    disk.stagedWhole = false;
    const bool stagedHere = staged.kind == fs::FileKind::kRegular && !staged.isLink &&
                            staged.identity == part.newFile && owner.allows(staged);
    return !stagedHere || holdsNewContent(files, disk.staged, part, disk.stagedWhole);
}

// Each folder once: a pair in one folder costs one flush.
bool flushFolders(fs::FileSystem& files, const CommitRecord& record) {
    for (std::size_t i = 0; i < record.parts.size(); ++i) {
        const std::string& folder = record.parts[i].folder;
        bool earlier = false;
        for (std::size_t j = 0; j < i; ++j) earlier = earlier || record.parts[j].folder == folder;
        if (!earlier && !files.flushFolder(folder)) return false;
    }
    return true;
}

// Removes name when it is the file the record says (or, for a name only
// the pair uses, any file of an allowed owner); nothing there is fine.
bool removeIfPairs(fs::FileSystem& files, const Owner& owner, const std::string& name) {
    fs::FileStatus status;
    if (!files.status(name, status)) return false;
    if (status.kind == fs::FileKind::kMissing) return true;
    if (!owner.allows(status) || status.kind == fs::FileKind::kDirectory) {
        errno = EPERM;
        return false;
    }
    return files.remove(name) || errno == ENOENT;
}

bool settleForward(fs::FileSystem& files, const Owner& owner, const CommitRecord& record,
                   std::vector<PartOnDisk>& parts) {
    bool renamed = false;
    for (PartOnDisk& disk : parts) {
        if (disk.newHere) continue;
        if (renamed) pauseAt("recovering");
        if (!files.rename(disk.staged, disk.target)) return false;
        renamed = true;
        disk.newHere = true;
        disk.stagedWhole = false;
    }
    if (!flushFolders(files, record)) return false;
    for (const PartOnDisk& disk : parts)
        if (disk.part->renamed && !removeIfPairs(files, owner, disk.backup)) return false;
    return true;
}

// Writes a part's old bytes over its file written in place.
bool putOldContentBack(fs::FileSystem& files, const PartOnDisk& disk) {
    const CommitRecord::Part& part = *disk.part;
    fs::File file;
    return files.openForWriting(disk.target, file) && files.truncate(file) &&
           (part.oldContent.empty() || files.write(file, part.oldContent.data(), part.oldContent.size())) &&
           files.flush(file) && file.close();
}

std::optional<CommitRecord> journalRecordIn(fs::FileSystem& files, const std::string& folder,
                                            JournalProblem& problem) {
    std::optional<FoundJournal> found;
    if (!findJournal(files, folder, found, problem) || !found) return std::nullopt;
    return found->record;
}

// Removes the journal of the pair in each folder the record names, the
// primary's last: until it goes, a settlement can start again.
bool removeJournals(fs::FileSystem& files, const CommitRecord& record, const std::string& here) {
    std::vector<std::string> folders;
    for (const CommitRecord::Part& part : record.parts)
        if (part.renamed && part.folder != record.primaryFolder &&
            std::find(folders.begin(), folders.end(), part.folder) == folders.end())
            folders.push_back(part.folder);
    if (std::find(folders.begin(), folders.end(), here) == folders.end() && here != record.primaryFolder)
        folders.push_back(here);
    folders.push_back(record.primaryFolder);
    for (const std::string& folder : folders) {
        JournalProblem ignored;
        const std::optional<CommitRecord> there = journalRecordIn(files, folder, ignored);
        if (!there || there->pairId != record.pairId) continue;
        const std::string name = path::joinName(folder, kJournalFileName);
        if (!files.remove(name) && errno != ENOENT) return false;
    }
    return true;
}

bool undecided(JournalProblem& problem, const std::string& reason) {
    problem.kind = JournalProblem::Kind::kUndecided;
    problem.detail = reason;
    return false;
}

}  // namespace

FolderLock* LockSet::lockOf(const std::string& absoluteFolder, JournalProblem& problem) {
    for (FolderLock* lock : held_)
        if (lock->absoluteFolder() == absoluteFolder) return lock;
    std::unique_ptr<FolderLock> lock;
    problem.name = absoluteFolder;
    switch (FolderLock::take(files_, absoluteFolder, limit_, lock)) {
        case FolderLock::Result::kHeld:
            held_.push_back(lock.get());
            taken_.push_back(std::move(lock));
            return held_.back();
        case FolderLock::Result::kBusy:
            problem.kind = JournalProblem::Kind::kBusy;
            return nullptr;
        case FolderLock::Result::kNotAFile:
            problem.kind = JournalProblem::Kind::kNotAFile;
            problem.name = path::joinName(absoluteFolder, kLockFileName);
            return nullptr;
        case FolderLock::Result::kNotNeeded:
            problem.error = EACCES;  // a folder that takes no files cannot be settled
            return nullptr;
        case FolderLock::Result::kFailed:
            problem.error = errno;
            return nullptr;
    }
    return nullptr;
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

bool settleBack(fs::FileSystem& files, const CommitRecord& record, std::vector<PartOnDisk>& parts) {
    const Owner anyOwner;
    // Every backup that is needed is there before anything moves: an undo
    // that could do only half would mix the pair.
    for (const PartOnDisk& disk : parts) {
        const CommitRecord::Part& part = *disk.part;
        if (!disk.newHere || !part.renamed || !part.hadOld) continue;
        fs::FileStatus backup;
        if (!files.status(disk.backup, backup)) return false;
        if (backup.kind != fs::FileKind::kRegular || backup.isLink || backup.identity != part.oldFile) {
            errno = ENOENT;  // the only copy of the old file is gone: nothing to undo to
            return false;
        }
    }
    bool renamed = false;
    for (PartOnDisk& disk : parts) {
        if (!disk.newHere) continue;
        const CommitRecord::Part& part = *disk.part;
        if (!part.renamed) {
            if (!putOldContentBack(files, disk)) return false;
        } else if (part.hadOld) {
            if (renamed) pauseAt("recovering");
            renamed = true;
            if (!files.rename(disk.backup, disk.target)) return false;
        } else if (!files.remove(disk.target) && errno != ENOENT) {
            return false;
        }
        disk.newHere = false;
    }
    if (!flushFolders(files, record)) return false;
    for (const PartOnDisk& disk : parts) {
        if (!disk.part->renamed) continue;
        if (!removeIfPairs(files, anyOwner, disk.staged) || !removeIfPairs(files, anyOwner, disk.backup))
            return false;
    }
    return true;
}

bool settleJournal(fs::FileSystem& files, const FolderLock& here, LockSet& locks, JournalProblem& problem) {
    std::optional<FoundJournal> found;
    if (!findJournal(files, here.folder(), found, problem)) return false;
    if (!found) return true;
    const Owner& owner = found->owner;
    const auto systemProblem = [&](const std::string& name) {
        problem = JournalProblem{JournalProblem::Kind::kSystem, name, errno, {}};
        return false;
    };
    if (!found->record) {
        // Written and never flushed: by the write-ahead rule no file of its
        // pair was made.
        return files.remove(found->name) || errno == ENOENT || systemProblem(found->name);
    }
    CommitRecord record = *found->record;
    bool touched = record.state == CommitRecord::State::kCommitted;
    if (touched && record.primaryFolder != here.absoluteFolder()) {
        if (locks.lockOf(record.primaryFolder, problem) == nullptr) return false;
        std::optional<FoundJournal> primary;
        JournalProblem primaryProblem;
        if (findJournal(files, record.primaryFolder, primary, primaryProblem) && primary && primary->record &&
            primary->record->pairId == record.pairId)
            touched = primary->record->state == CommitRecord::State::kCommitted;
    }
    if (!touched) {
        // No target was touched: the pair's own files in this folder go.
        for (const char* role : {"crt", "key"}) {
            for (const std::string& last : {stagedName(record.pairId, role), backupName(record.pairId, role)}) {
                const std::string name = path::joinName(here.folder(), last);
                if (!removeIfPairs(files, owner, name)) return systemProblem(name);
            }
        }
        return files.remove(found->name) || errno == ENOENT || systemProblem(found->name);
    }

    for (const CommitRecord::Part& part : record.parts) {
        if (part.renamed && locks.lockOf(part.folder, problem) == nullptr) return false;
    }
    std::vector<PartOnDisk> parts = partsOnDisk(record);
    for (PartOnDisk& disk : parts)
        if (!inspect(files, owner, disk)) return systemProblem(disk.target);
    const bool forwardPossible = std::all_of(parts.begin(), parts.end(), [](const PartOnDisk& disk) {
        return disk.newHere || disk.stagedWhole;
    });
    if (forwardPossible) {
        if (!settleForward(files, owner, record, parts)) return systemProblem(found->name);
    } else {
        for (const PartOnDisk& disk : parts) {
            if (disk.newHere && disk.part->renamed && disk.part->hadOld) {
                fs::FileStatus backup;
                if (!files.status(disk.backup, backup)) return systemProblem(disk.backup);
                if (!owner.allows(backup))
                    return undecided(problem, "its backup '" + disk.backup + "' belongs to another user");
            }
        }
        // A file written in place gets its old bytes back whatever it holds
        // now: the commit may have been cut short inside its write.
        for (PartOnDisk& disk : parts) disk.newHere = disk.newHere || !disk.part->renamed;
        if (!settleBack(files, record, parts)) return systemProblem(found->name);
    }
    if (!removeJournals(files, record, here.absoluteFolder())) return systemProblem(found->name);
    return true;
}

bool Journal::begin(fs::FileSystem& files, const std::string& folder, const CommitRecord& staged) {
    files_ = &files;
    const std::string name = path::joinName(folder, kJournalFileName);
    const std::string text = formatCommitRecord(staged);
    {
        InterruptionHold hold;
        if (!files.createNew(name, fs::Access::kOwnerOnly, file_)) return false;
        if (!notePendingFile(name)) {
            files.remove(name);
            errno = ENAMETOOLONG;
            return false;
        }
        name_ = name;
    }
    if (!files.write(file_, text.data(), text.size()) || !files.flush(file_)) return false;
    size_ = text.size();
    return true;
}

bool Journal::appendCommitted(const std::string& text) {
    if (!files_->write(file_, text.data(), text.size())) return false;
    size_ += text.size();
    return true;
}

void Journal::startFlush() { files_->startFlush(file_); }

bool Journal::flush() { return files_->flush(file_); }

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
