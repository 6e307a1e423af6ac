#include "output/journal.h"

#include <algorithm>
#include <cerrno>

#include <openssl/crypto.h>

#include "fs/path_names.h"
#include "process/interruptions.h"
#include "process/pending_files.h"

namespace kelvo {

namespace {

// A journal holds two records at most, each with the old and new bytes of
// a file written in place (kOldContentLimit in output_pair.cpp).
constexpr std::size_t kJournalLimit = 80 * 1024 * 1024;

const char* const kRoles[] = {"crt", "key"};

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
    std::optional<CommitRecord> record;  // nothing: written, never flushed; no file of it was made
};

Problem systemProblem(const std::string& name, int error) {
    return Problem(failure::kOutputFilesBusy, FailureDetail::systemErrorFor(name, error));
}

Problem reasonProblem(const std::string& name, const std::string& reason) {
    return Problem(failure::kOutputFilesBusy, FailureDetail::line("'" + name + "': " + reason));
}

// The journal in folder, when there is one. Another user's journal stops
// the run: what it names is that user's to settle.
Outcome<std::optional<FoundJournal>> findJournal(fs::FileSystem& files, const std::string& folder) {
    FoundJournal journal;
    journal.name = path::joinName(folder, kJournalFileName);
    fs::FileStatus atName;
    if (!files.status(journal.name, atName)) return systemProblem(journal.name, errno);
    if (atName.kind == fs::FileKind::kMissing) return std::optional<FoundJournal>();
    constexpr const char* kNotAFile = "not a regular file with one name";
    const auto foreign = [&](const fs::FileStatus& status) {
        return reasonProblem(journal.name, "left by a run of " + files.describeOwner(status) +
                                               "; only that user can settle it, by running the program into "
                                               "this folder (or remove it and the files it names by hand)");
    };
    if (atName.kind != fs::FileKind::kRegular || atName.isLink) return reasonProblem(journal.name, kNotAFile);
    fs::File file;
    fs::FileStatus opened;
    if (!files.openForReading(journal.name, file) || !files.statusOf(file, opened)) {
        const int error = errno;
        if (!atName.ownedByUser && (error == EACCES || error == EPERM)) return foreign(atName);
        return systemProblem(journal.name, error);
    }
    // Decided on the handle that is read: nothing swapped in after the
    // status above is trusted.
    if (opened.kind != fs::FileKind::kRegular || opened.links != 1) return reasonProblem(journal.name, kNotAFile);
    if (!opened.ownedByUser) return foreign(opened);
    std::string text;
    if (!files.read(file, text, kJournalLimit)) return systemProblem(journal.name, errno);
    journal.record = lastRecord(text);
    OPENSSL_cleanse(text.data(), text.size());  // bytes of a key written in place
    return std::optional<FoundJournal>(std::move(journal));
}

// Reads a file of a part: false with errno when it cannot be read;
// otherwise what it holds, or that nothing has its name, or that something
// the pair never wrote has it (a link, not a regular file, or longer than
// limit).
enum class Read { kMissing, kOther, kRead };
bool readPartFile(fs::FileSystem& files, const std::string& name, std::size_t limit, std::string& content,
                  Read& read) {
    content.clear();
    fs::FileStatus status;
    if (!files.status(name, status)) return false;
    read = Read::kMissing;
    if (status.kind == fs::FileKind::kMissing) return true;
    fs::File file;
    fs::FileStatus opened;
    if (status.isLink || status.kind != fs::FileKind::kRegular) {
        read = Read::kOther;  // something there that is not the pair's: "other"
        return true;
    }
    if (!files.openForReading(name, file) || !files.statusOf(file, opened)) {
        if (errno != ELOOP) return false;
        read = Read::kOther;  // a link swapped in since the status: not followed
        return true;
    }
    if (opened.kind != fs::FileKind::kRegular) {
        read = Read::kOther;
        return true;
    }
    if (!files.read(file, content, limit)) {
        if (errno != EFBIG) return false;
        read = Read::kOther;
        return true;
    }
    read = Read::kRead;
    return true;
}

bool isPrefix(std::string_view text, std::string_view of) {
    return text.size() <= of.size() && of.compare(0, text.size(), text) == 0;
}

// Fills in what each file of a part holds, by reading it. A file that
// cannot be read stops the settlement: it decides nothing on a file it
// could not see.
Status inspect(fs::FileSystem& files, PartOnDisk& disk) {
    const CommitRecord::Part& part = *disk.part;
    const std::size_t limit = static_cast<std::size_t>(std::max(part.old.size, part.made.size));
    std::string content;
    Read read = Read::kMissing;
    struct Wipe {
        std::string& text;
        ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }  // a key's text
    } wipe{content};
    if (!readPartFile(files, disk.target, limit, content, read)) return systemProblem(disk.target, errno);
    if (read == Read::kMissing) {
        disk.now = Holds::kNothing;
    } else if (read == Read::kOther) {
        disk.now = Holds::kOther;
    } else if (holds(content, part.made)) {
        disk.now = Holds::kNew;
    } else if (holds(content, part.old)) {
        disk.now = Holds::kOld;
    } else if (!part.renamed && (isPrefix(content, part.newContent) || isPrefix(content, part.oldContent))) {
        disk.now = Holds::kWriting;
    } else {
        disk.now = Holds::kOther;
    }
    if (!part.renamed) return kSucceeded;
    if (!readPartFile(files, disk.staged, limit, content, read)) return systemProblem(disk.staged, errno);
    disk.stagedNew = read == Read::kRead && holds(content, part.made);
    if (!readPartFile(files, disk.backup, limit, content, read)) return systemProblem(disk.backup, errno);
    disk.backupOld = read == Read::kRead && holds(content, part.old);
    return kSucceeded;
}

// Writes bytes over a file written in place, never following a link.
Status writeOver(fs::FileSystem& files, const std::string& target, const std::string& bytes, FileFailure& failed) {
    fs::File file;
    if (!files.openRegularForWriting(target, file) || !files.truncate(file) ||
        (!bytes.empty() && !files.write(file, bytes.data(), bytes.size())) || !files.flush(file) || !file.close())
        return failed.with(errno);
    return kSucceeded;
}

Status removeIfThere(fs::FileSystem& files, const std::string& name, FileFailure& failed) {
    if (!files.remove(name) && errno != ENOENT) return failed.with(errno);
    return kSucceeded;
}

// The pair's own files in a folder whose targets were never touched.
Status removePairFiles(fs::FileSystem& files, const std::string& folder, const std::string& pairId) {
    for (const char* role : kRoles) {
        for (const std::string& last : {stagedName(pairId, role), backupName(pairId, role)}) {
            const std::string name = path::joinName(folder, last);
            FileFailure failed(failure::kOutputFilesBusy, name);
            if (Status problem = removeIfThere(files, name, failed)) return problem;
        }
    }
    return kSucceeded;
}

}  // namespace

bool PartOnDisk::superseded() const {
    return now == Holds::kOther || (!part->renamed && now == Holds::kNothing);
}

bool PartOnDisk::canGo(Direction direction) const {
    if (superseded()) return true;
    if (!part->renamed) return true;  // kOld, kNew or kWriting: the record has both contents
    if (direction == Direction::kForward) return now == Holds::kNew || stagedNew;
    if (now == Holds::kOld || !part->old.present) return true;
    return backupOld;  // kNew or kNothing: the backup goes back
}

Outcome<FolderLock*> LockSet::lockOf(const std::string& folder) {
    fs::FileStatus status;
    if (!files_.status(folder, status)) return systemProblem(folder, errno);
    if (status.kind != fs::FileKind::kDirectory)
        return systemProblem(folder, status.kind == fs::FileKind::kMissing ? ENOENT : ENOTDIR);
    // The same folder by another name: its lock is already this run's.
    for (FolderLock* lock : held_)
        if (lock->folderIdentity() == status.identity) return lock;
    Outcome<std::unique_ptr<FolderLock>> taken = FolderLock::take(files_, folder, folder, limit_);
    if (!taken) return taken.error();
    // A folder that takes no files cannot be settled.
    if (*taken == nullptr) return systemProblem(folder, EACCES);
    held_.push_back(taken->get());
    taken_.push_back(std::move(*taken));
    return held_.back();
}

FolderLock* LockSet::holderOfJournal(const std::string& pairId, const std::string& writtenAs) {
    for (FolderLock* lock : held_) {
        Outcome<std::optional<FoundJournal>> found = findJournal(files_, lock->folder());
        if (found && *found && (**found).record && (**found).record->pairId == pairId &&
            (**found).record->here == writtenAs)
            return lock;
    }
    return nullptr;
}

Settlement settlementOf(const CommitRecord& record, const std::vector<std::string>& folders) {
    Settlement settlement;
    settlement.parts.resize(record.parts.size());
    for (std::size_t i = 0; i < record.parts.size(); ++i) {
        const CommitRecord::Part& part = record.parts[i];
        PartOnDisk& disk = settlement.parts[i];
        disk.part = &part;
        disk.target = path::joinName(folders[i], part.last);
        disk.now = part.old.present ? Holds::kOld : Holds::kNothing;
        if (!part.renamed) continue;
        disk.staged = path::joinName(folders[i], stagedName(record.pairId, part.role));
        disk.backup = path::joinName(folders[i], backupName(record.pairId, part.role));
        disk.stagedNew = true;
        disk.backupOld = part.old.present;
        if (std::find(settlement.folders.begin(), settlement.folders.end(), folders[i]) == settlement.folders.end())
            settlement.folders.push_back(folders[i]);
    }
    return settlement;
}

Status placeParts(fs::FileSystem& files, Settlement& settlement, Direction direction) {
    // Every part can go before anything moves: a settlement that could do
    // only half would mix the pair.
    for (PartOnDisk& disk : settlement.parts)
        if (!disk.canGo(direction)) return disk.failed.with(ENOENT);
    const bool forward = direction == Direction::kForward;
    bool moved = false;
    for (PartOnDisk& disk : settlement.parts) {
        const CommitRecord::Part& part = *disk.part;
        if (disk.superseded() || !part.renamed) continue;
        const Holds wanted = forward ? Holds::kNew : (part.old.present ? Holds::kOld : Holds::kNothing);
        if (disk.now == wanted) continue;
        if (moved) pauseAt(settlement.pause);
        moved = true;
        if (forward) {
            if (!files.rename(disk.staged, disk.target)) return disk.failed.with(errno);
            disk.stagedNew = false;
        } else if (part.old.present) {
            if (!files.rename(disk.backup, disk.target)) return disk.failed.with(errno);
            disk.backupOld = false;
        } else if (!files.remove(disk.target) && errno != ENOENT) {
            return disk.failed.with(errno);
        }
        disk.now = wanted;
    }
    for (const std::string& folder : settlement.folders)
        if (!files.flushFolder(folder)) return settlement.parts.front().failed.with(errno);
    for (PartOnDisk& disk : settlement.parts) {
        const CommitRecord::Part& part = *disk.part;
        if (disk.superseded() || part.renamed) continue;
        const Holds wanted = forward ? Holds::kNew : Holds::kOld;
        if (disk.now == wanted) continue;
        disk.now = Holds::kWriting;
        if (Status problem = writeOver(files, disk.target, forward ? part.newContent : part.oldContent, disk.failed))
            return problem;
        disk.now = wanted;
    }
    return kSucceeded;
}

Status finishSettlement(fs::FileSystem& files, Settlement& settlement) {
    // Devices, FIFOs and descriptors alone: nothing was staged, no journal.
    if (settlement.parts.empty()) return kSucceeded;
    FileFailure& failed = settlement.parts.front().failed;
    for (const PartOnDisk& disk : settlement.parts) {
        if (!disk.part->renamed) continue;
        if (Status problem = removeIfThere(files, disk.staged, failed)) return problem;
        if (Status problem = removeIfThere(files, disk.backup, failed)) return problem;
    }
    for (const std::string& journal : settlement.journals)
        if (Status problem = removeIfThere(files, journal, failed)) return problem;
    return kSucceeded;
}

Status settleJournal(fs::FileSystem& files, const FolderLock& here, LockSet& locks) {
    Outcome<std::optional<FoundJournal>> found = findJournal(files, here.folder());
    if (!found) return found.error();
    if (!*found) return kSucceeded;
    const FoundJournal& journal = **found;
    FileFailure journalFailed(failure::kOutputFilesBusy, journal.name);
    // Written and never flushed: by the write-ahead rule no file of its
    // pair was made.
    if (!journal.record) return removeIfThere(files, journal.name, journalFailed);
    const CommitRecord& record = *journal.record;

    // Where each part's files are: this folder by its name now; another
    // folder of this run's whose own journal of the pair was written there
    // under the recorded name, by its name now; else the folder at the name
    // the writer used, locked unless it takes no files (a part written in
    // place there).
    const auto folderOf = [&](const std::string& recorded, bool locked = true) -> Outcome<std::string> {
        if (recorded == record.here) return here.folder();
        if (FolderLock* holder = locks.holderOfJournal(record.pairId, recorded)) return holder->folder();
        fs::FileStatus status;
        int error = 0;
        if (!files.status(recorded, status)) {
            error = errno;
        } else if (status.kind != fs::FileKind::kDirectory) {
            error = status.kind == fs::FileKind::kMissing ? ENOENT : ENOTDIR;
        }
        if (error != 0) {
            FailureDetail detail = FailureDetail::systemErrorFor(recorded, error);
            detail.lines = "'" + journal.name + "': the pair it names has a file in '" + recorded +
                           "', which cannot be reached; give that folder its name back, or run the program "
                           "into both folders where they are now\n";
            return Problem(failure::kOutputFilesBusy, std::move(detail));
        }
        if (!locked) return recorded;
        Outcome<FolderLock*> lock = locks.lockOf(recorded);
        if (!lock) return lock.error();
        return (*lock)->folder();
    };
    // The other folders' journals of the pair, removed before this one.
    std::vector<std::string> journals;
    const auto otherJournal = [&](const std::string& folder) -> Status {
        if (folder == here.folder()) return kSucceeded;
        Outcome<std::optional<FoundJournal>> there = findJournal(files, folder);
        if (!there) return there.error();
        if (*there && (**there).record && (**there).record->pairId == record.pairId &&
            std::find(journals.begin(), journals.end(), (**there).name) == journals.end())
            journals.push_back((**there).name);
        return kSucceeded;
    };

    if (record.state == CommitRecord::State::kStaged) {
        // No target was touched: the pair's own files in this folder go.
        if (Status problem = removePairFiles(files, here.folder(), record.pairId)) return problem;
        return removeIfThere(files, journal.name, journalFailed);
    }
    // The commit point: the primary's record says "committed".
    bool passed = record.primaryFolder == record.here;
    if (!passed) {
        Outcome<std::string> primary = folderOf(record.primaryFolder);
        if (!primary) return primary.error();
        Outcome<std::optional<FoundJournal>> there = findJournal(files, *primary);
        if (!there) return there.error();
        passed = *there && (**there).record && (**there).record->pairId == record.pairId &&
                 (**there).record->state == CommitRecord::State::kCommitted;
    }

    std::vector<std::string> folders;
    for (const CommitRecord::Part& part : record.parts) {
        Outcome<std::string> folder = folderOf(part.folder, part.renamed);
        if (!folder) return folder.error();
        if (part.renamed)
            if (Status problem = otherJournal(*folder)) return problem;
        folders.push_back(std::move(*folder));
    }
    Settlement settlement = settlementOf(record, folders);
    for (PartOnDisk& disk : settlement.parts) {
        if (Status problem = inspect(files, disk)) return problem;
        // A target that already holds something of this commit's shows
        // that its commit point was passed.
        passed = passed || (disk.part->renamed ? disk.now == Holds::kNew
                                               : disk.now == Holds::kNew || disk.now == Holds::kWriting);
    }
    const auto all = [&](Direction direction) {
        return std::all_of(settlement.parts.begin(), settlement.parts.end(),
                           [&](const PartOnDisk& disk) { return disk.canGo(direction); });
    };
    const Direction direction = passed && all(Direction::kForward) ? Direction::kForward : Direction::kBack;
    if (!all(direction)) {
        for (const PartOnDisk& disk : settlement.parts) {
            if (disk.canGo(direction)) continue;
            return reasonProblem(journal.name, "cannot be settled: neither the old nor the new file of '" +
                                                   disk.target +
                                                   "' is left; the journal and the files it names are kept as "
                                                   "they are");
        }
    }
    journals.push_back(journal.name);
    settlement.journals = std::move(journals);
    for (PartOnDisk& disk : settlement.parts) disk.failed = FileFailure(failure::kOutputFilesBusy, journal.name);
    if (Status problem = placeParts(files, settlement, direction)) return problem;
    return finishSettlement(files, settlement);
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
    return kSucceeded;
}

Status Journal::appendCommitted(const std::string& text, FileFailure failed) {
    if (!files_->write(file_, text.data(), text.size())) return failed.with(errno);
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
