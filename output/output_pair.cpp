// The steps of a run on its pair, in the order the pipeline calls them, with
// the commit in the middle (journal.h has the rules that make it survive
// a crash):
//
//   lock      each folder locked; a dead run's journal settled; this run's
//             journal begun ("staged P", flushed)                   staged
//   prepare   the .new files created beside the targets            staged
//   fill      their bytes written, their flush started             staged
//   commit, inside one interruption hold, to its end:
//     a. each existing target that is replaced gets its backup (a hard
//        link, or a copy where the file system has none); the old bytes
//        of each regular file written in place are read
//     b. "committed" with every part appended to each journal, the
//        primary's last; the .new files' and the journals' flushes
//        awaited, the primary's last: the commit point            committed
//     c. each .new file renamed over its target; each folder flushed once;
//        each target checked to be its new file
//     d. each regular file written in place overwritten and flushed
//     e. each device, FIFO or descriptor written
//     f. the backups removed, then the journals, the primary's last
// A failure in c to e settles the record backwards at once (the live run's
// undo is the recovery's own settleBack); if even that fails, the journal
// and its files stay for the next run.
#include "output/output_pair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <openssl/crypto.h>

#include "output/path_names.h"
#include "process/interruptions.h"
#include "process/pending_files.h"

namespace kelvo {

namespace {

// Bytes of an old file kept while the commit replaces it: a backup made by
// copying, or the old content of a file written in place. An old
// certificate or key is a few KiB.
constexpr std::size_t kOldContentLimit = 16 * 1024 * 1024;

const char* roleName(Role role) { return role == Role::kCertificate ? "crt" : "key"; }

std::string newPairId() {
    static const char kHex[] = "0123456789abcdef";
    std::uint64_t bits = fs::randomNameBits();
    std::string id;
    for (int i = 0; i < 16; ++i, bits >>= 4) id += kHex[bits & 0xf];
    return id;
}

bool errorMeansNoCreate(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// A file system without hard links, or a file with too many of them.
bool errorMeansNoLink(int error) {
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS;
}

// The pending bytes of a file written in place; a key's in the library's
// secure heap, and wiped when they go.
class PendingBytes {
public:
    PendingBytes() = default;
    PendingBytes(const PendingBytes&) = delete;
    PendingBytes& operator=(const PendingBytes&) = delete;
    PendingBytes(PendingBytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), secret_(other.secret_) {}
    PendingBytes& operator=(PendingBytes&&) = delete;
    ~PendingBytes() { clear(); }

    void assign(std::string_view bytes, bool secret) {
        clear();
        if (bytes.empty()) return;
        data_ = static_cast<char*>(secret ? OPENSSL_secure_malloc(bytes.size()) : OPENSSL_malloc(bytes.size()));
        if (data_ == nullptr) throw std::bad_alloc();
        secret_ = secret;
        size_ = bytes.size();
        std::memcpy(data_, bytes.data(), size_);
    }
    std::string_view view() const { return {data_, size_}; }

private:
    void clear() {
        if (data_ == nullptr) return;
        OPENSSL_cleanse(data_, size_);
        if (secret_) {
            OPENSSL_secure_free(data_);
        } else {
            OPENSSL_free(data_);
        }
        data_ = nullptr;
        size_ = 0;
    }
    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool secret_ = false;
};

// A copy of the file at from under the new name to, flushed: the backup on
// a file system without hard links. The copy of a key is owner-only.
bool copyFile(fs::FileSystem& files, const std::string& from, const std::string& to, fs::Access access,
              fs::FileIdentity& copied) {
    fs::File source;
    std::string content;
    if (!files.openForReading(from, source) || !files.read(source, content, kOldContentLimit)) return false;
    fs::File copy;
    if (!files.createNew(to, access, copy)) return false;
    fs::FileStatus status;
    bool written = false;
    try {
        written = files.write(copy, content.data(), content.size()) && files.flush(copy) && files.statusOf(copy, status);
    } catch (...) {
        files.remove(to);
        throw;
    }
    OPENSSL_cleanse(content.data(), content.size());
    if (written && copy.close()) {
        copied = status.identity;
        return true;
    }
    const int error = errno;
    files.remove(to);
    errno = error;
    return false;
}

}  // namespace

struct OutputPair::Member {
    Role role;
    std::string name;
    OutputTarget target;
    int resolveError = 0;
    FolderLock* lock = nullptr;  // of the folder a staged file is in
    int unlockedError = EACCES;  // why there is none: its folder takes no new files, or is missing
    fs::File file;               // the staged file, or the file written in place
    bool prepared = false;
    bool filled = false;
    // Staged and renamed over the target; otherwise written where it is.
    bool replaces = false;
    std::string staged;  // the staged file's name, while it exists
    std::string backup;  // the backup's name, once made
    bool hadOld = false;
    fs::FileIdentity oldFile;
    fs::FileIdentity newFile;
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
    PendingBytes pending;     // bytes for a file written in place
    std::string oldContent;   // a regular file written in place: what it held
    std::string absoluteFolder;  // a regular file written in place: its folder, for the record
    int part = -1;            // its part of the commit record

    bool inPlaceRegular() const { return !replaces && target.status.kind == fs::FileKind::kRegular && target.way == WriteWay::kInPlace; }
    bool stream() const { return !replaces && !inPlaceRegular(); }
};

OutputPair::OutputPair(fs::FileSystem& files) : files_(files), pairId_(newPairId()) {
    members_.resize(2);
    members_[0].role = Role::kCertificate;
    members_[1].role = Role::kKey;
}

OutputPair::~OutputPair() {
    switch (state_) {
        case State::kResolved:
        case State::kLocked: {
            InterruptionHold hold;
            discard();
            break;
        }
        case State::kCommitting:  // only if the commit itself could not end: its journal decides
            for (Journal& journal : journals_) journal.keep();
            break;
        default:
            break;
    }
    for (Member& file : members_) OPENSSL_cleanse(file.oldContent.data(), file.oldContent.size());
}

OutputPair::Member& OutputPair::member(Role role) { return members_[role == Role::kCertificate ? 0 : 1]; }

const std::string& OutputPair::nameOf(Role role) const { return members_[role == Role::kCertificate ? 0 : 1].name; }

bool OutputPair::fail(Role role, int error, std::string reason) {
    problem_ = OutputProblem{OutputProblem::Kind::kFile, role, error, std::move(reason), {}};
    errno = error;
    return false;
}

bool OutputPair::failWith(OutputProblem problem) {
    problem_ = std::move(problem);
    return false;
}

bool OutputPair::inState(State wanted, Role role) {
    if (state_ == wanted) return true;
    return fail(role, EINVAL, "the output files' steps were called out of order");
}

bool OutputPair::resolve(const std::string& certificateName, const std::string& keyName) {
    if (!inState(State::kEmpty, Role::kCertificate)) return false;
    members_[0].name = certificateName;
    members_[1].name = keyName;
    for (Member& file : members_) {
        if (!resolveOutputTarget(files_, file.name, file.target)) file.resolveError = errno;
        if (file.target.way != WriteWay::kDescriptor &&
            (isReservedName(path::splitName(file.name).last) ||
             (file.resolveError == 0 && isReservedName(path::splitName(file.target.path).last))))
            return failWith({OutputProblem::Kind::kReservedName, file.role, 0,
                             "a name the program keeps for its own files", {}});
    }
    if (members_[0].resolveError == 0 && members_[1].resolveError == 0 &&
        sameOutputFile(files_, members_[0].target, members_[1].target))
        return failWith({OutputProblem::Kind::kSameFile, Role::kCertificate, 0, {}, {}});
    state_ = State::kResolved;
    return true;
}

bool OutputPair::lock(std::chrono::milliseconds limit) {
    if (!inState(State::kResolved, Role::kCertificate)) return false;
    struct Wanted {
        Member* file;
        fs::FileIdentity folder;
    };
    std::vector<Wanted> wanted;
    for (Member& file : members_) {
        if (file.resolveError != 0 || file.target.way != WriteWay::kReplace) continue;
        fs::FileStatus folder;
        // A folder that is missing (or no folder) is reported by the file's
        // own step, with the error its creation would give.
        if (!files_.status(file.target.folder, folder)) {
            file.unlockedError = errno;
            continue;
        }
        if (folder.kind != fs::FileKind::kDirectory) {
            file.unlockedError = folder.kind == fs::FileKind::kMissing ? ENOENT : ENOTDIR;
            continue;
        }
        wanted.push_back({&file, folder.identity});
    }
    // One order for every run, so that two runs never hold one folder each
    // while they wait for the other's.
    std::sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) { return a.folder < b.folder; });
    for (const Wanted& entry : wanted) {
        const auto same = std::find_if(locks_.begin(), locks_.end(), [&](const std::unique_ptr<FolderLock>& lock) {
            return lock->folderIdentity() == entry.folder;
        });
        if (same != locks_.end()) {
            entry.file->lock = same->get();
            continue;
        }
        std::unique_ptr<FolderLock> lock;
        switch (FolderLock::take(files_, entry.file->target.folder, limit, lock)) {
            case FolderLock::Result::kHeld:
                entry.file->lock = lock.get();
                locks_.push_back(std::move(lock));
                break;
            case FolderLock::Result::kNotNeeded:
                break;
            case FolderLock::Result::kBusy:
                return failWith({OutputProblem::Kind::kBusy, entry.file->role, EWOULDBLOCK, {}, entry.file->name});
            case FolderLock::Result::kNotAFile:
                return failWith({OutputProblem::Kind::kLockOrJournal, entry.file->role, 0, "not a regular file with one name",
                                 path::joinName(entry.file->target.folder, kLockFileName)});
            case FolderLock::Result::kFailed:
                return fail(entry.file->role, errno);
        }
    }
    pauseAt("locked");
    // Every lock is held before any settlement: a commit that spans two of
    // this run's folders is settled under both.
    std::vector<FolderLock*> held;
    for (auto& lock : locks_) held.push_back(lock.get());
    LockSet lockSet(files_, held, limit);
    for (auto& lock : locks_) {
        JournalProblem found;
        if (settleJournal(files_, *lock, lockSet, found)) continue;
        const Role role = std::find_if(members_.begin(), members_.end(), [&](const Member& file) {
                              return file.lock == lock.get();
                          })->role;
        switch (found.kind) {
            case JournalProblem::Kind::kBusy:
                return failWith({OutputProblem::Kind::kBusy, role, EWOULDBLOCK, {}, found.name});
            case JournalProblem::Kind::kSystem:
                return failWith({OutputProblem::Kind::kLockOrJournal, role, found.error, {}, found.name});
            case JournalProblem::Kind::kNotAFile:
                return failWith(
                    {OutputProblem::Kind::kLockOrJournal, role, 0, "not a regular file with one name", found.name});
            case JournalProblem::Kind::kForeign:
                return failWith({OutputProblem::Kind::kLockOrJournal, role, 0,
                                 "left by a run of " + found.detail +
                                     "; only that user or an administrator can settle it",
                                 found.name});
            case JournalProblem::Kind::kUndecided:
                return failWith({OutputProblem::Kind::kLockOrJournal, role, 0,
                                 "cannot be settled: " + found.detail, found.name});
        }
    }
    if (namesOneFileIgnoringCase()) return failWith({OutputProblem::Kind::kSameFile, Role::kCertificate, 0, {}, {}});
    CommitRecord staged;
    staged.pairId = pairId_;
    staged.primaryFolder = locks_.empty() ? std::string() : locks_.front()->absoluteFolder();
    journals_.resize(locks_.size());
    state_ = State::kLocked;  // from here on, leaving scope removes what the run made
    for (std::size_t i = 0; i < locks_.size(); ++i) {
        if (!journals_[i].begin(files_, locks_[i]->folder(), staged)) {
            const Role role = std::find_if(members_.begin(), members_.end(), [&](const Member& file) {
                                  return file.lock == locks_[i].get();
                              })->role;
            return failWith({OutputProblem::Kind::kLockOrJournal, role, errno, {},
                             path::joinName(locks_[i]->folder(), kJournalFileName)});
        }
    }
    return true;
}

// Two names in one folder that differ only in case are one file where the
// folder ignores case (FAT, exFAT, a share): the lock file answers to its
// name in capitals there. File numbers cannot tell: such file systems may
// give one file a number per name.
bool OutputPair::namesOneFileIgnoringCase() {
    const Member& certificate = members_[0];
    const Member& key = members_[1];
    if (certificate.lock == nullptr || certificate.lock != key.lock) return false;
    const std::string first = path::splitName(certificate.target.path).last;
    const std::string second = path::splitName(key.target.path).last;
    if (first == second || !path::sameLastName(first, second, path::Style::kWindows)) return false;
    fs::FileStatus capitals;
    return files_.status(path::joinName(certificate.lock->folder(), ".KELVO_CERTIFICATES.LOCK"), capitals) &&
           capitals.kind == fs::FileKind::kRegular;
}

bool OutputPair::prepare(Role role) {
    if (!inState(State::kLocked, role)) return false;
    Member& file = member(role);
    if (file.prepared) return fail(role, EINVAL, "the output files' steps were called out of order");
    if (file.resolveError != 0) return fail(role, file.resolveError);
    if (file.target.way == WriteWay::kDescriptor) {
        if (!files_.duplicate(file.target.descriptor, file.file)) return fail(role, errno);
        // A key written through a descriptor that leads to a file ends as
        // every key file the program makes: nothing for group or others.
        fs::FileStatus status;
        if (!files_.statusOf(file.file, status)) return fail(role, errno);
        if (role == Role::kKey && status.kind == fs::FileKind::kRegular && !files_.isOwnerOnly(status) &&
            !files_.makeOwnerOnly(file.file))
            return fail(role, errno, "it cannot be made readable by its owner alone");
    } else if (file.target.way == WriteWay::kInPlace) {
        if (!files_.openForWriting(file.target.path, file.file)) return fail(role, errno);
    } else if (!prepareStaged(file)) {
        return fail(role, problem_.error = errno, problem_.reason);
    }
    bool keeps = true;
    if (role == Role::kKey && file.target.way != WriteWay::kDescriptor &&
        file.target.status.kind != fs::FileKind::kOther && files_.keepsAccessLists(file.target.folder, keeps) &&
        !keeps)
        keyFolderWithoutAccessLists_ = file.target.folder;
    file.prepared = true;
    return true;
}

bool OutputPair::prepareStaged(Member& file) {
    const fs::FileStatus& status = file.target.status;
    problem_.reason.clear();
    if (status.kind == fs::FileKind::kDirectory) {
        errno = EISDIR;
        return false;
    }
    fs::File existing;
    if (status.kind == fs::FileKind::kRegular && !files_.openForWriting(file.target.path, existing))
        return false;  // a file the user may not write stays as it is

    const fs::Access access = file.role == Role::kKey ? fs::Access::kOwnerOnly : fs::Access::kShared;
    const bool replaceable = !existing.isOpen() || files_.mayReplace(file.target.folder, status);
    int error = file.unlockedError;
    if (replaceable && file.lock != nullptr) {
        const std::string name = path::joinName(file.target.folder, stagedName(pairId_, roleName(file.role)));
        InterruptionHold hold;
        if (!files_.createNew(name, access, file.file)) {
            error = errno;
        } else if (!notePendingFile(name)) {
            files_.remove(name);
            errno = ENAMETOOLONG;
            return false;
        } else {
            file.staged = name;
            file.replaces = true;
        }
    }
    if (!file.replaces) {
        // A folder where no file can be created, or a file that cannot be
        // replaced, holding a file the user may write: written in place, as
        // a plain write would, inside the commit.
        if (!existing.isOpen() || (replaceable && !errorMeansNoCreate(error))) {
            errno = error;
            return false;
        }
        file.target.way = WriteWay::kInPlace;
        file.file = std::move(existing);
        if (access == fs::Access::kOwnerOnly && !files_.isOwnerOnly(status) && !files_.makeOwnerOnly(file.file)) {
            problem_.reason = "it cannot be made readable by its owner alone";
            return false;
        }
        return true;
    }
    file.backup = path::joinName(file.target.folder, backupName(pairId_, roleName(file.role)));
    if (status.kind == fs::FileKind::kRegular && !files_.copyAccess(file.file, access, file.target.path, status))
        return false;
    fs::FileStatus created;
    if (!files_.statusOf(file.file, created)) return false;
    file.newFile = created.identity;
    return true;
}

bool OutputPair::fill(Role role, std::string_view content) {
    if (!inState(State::kLocked, role)) return false;
    Member& file = member(role);
    if (!file.prepared || file.filled) return fail(role, EINVAL, "the output files' steps were called out of order");
    file.size = content.size();
    file.digest = contentDigest(content);
    if (!file.replaces) {
        file.pending.assign(content, role == Role::kKey);
    } else {
        if (!files_.write(file.file, content.data(), content.size())) return fail(role, errno);
        // Waited for at the commit, with the other flushes.
        files_.startFlush(file.file);
    }
    file.filled = true;
    return true;
}

bool OutputPair::keepOldContent(Member& file) {
    fs::File old;
    if (!files_.openForReading(file.target.path, old) || !files_.read(old, file.oldContent, kOldContentLimit) ||
        !files_.absoluteName(file.target.folder, file.absoluteFolder))
        return fail(file.role, errno);
    if (file.oldContent.size() >= kOldContentLimit)
        return fail(file.role, EFBIG, "it is too large to be kept while it is overwritten");
    file.hadOld = true;
    file.oldFile = file.target.status.identity;
    file.newFile = file.target.status.identity;
    return true;
}

CommitRecord OutputPair::commitRecord(CommitRecord::State state) const {
    CommitRecord record;
    record.state = state;
    record.pairId = pairId_;
    record.primaryFolder = locks_.empty() ? std::string() : locks_.front()->absoluteFolder();
    for (const Member& file : members_) {
        if (file.stream()) continue;
        CommitRecord::Part part;
        part.role = roleName(file.role);
        part.folder = file.replaces ? file.lock->absoluteFolder() : file.absoluteFolder;
        part.last = path::splitName(file.target.path).last;
        part.renamed = file.replaces;
        part.hadOld = file.hadOld;
        part.oldFile = file.oldFile;
        part.newFile = file.newFile;
        part.size = file.size;
        part.digest = file.digest;
        part.oldContent = file.oldContent;
        record.parts.push_back(std::move(part));
    }
    return record;
}

bool OutputPair::reachCommitPoint() {
    for (Member& file : members_) {
        if (file.inPlaceRegular()) {
            if (!keepOldContent(file)) return false;
            continue;
        }
        if (!file.replaces) continue;
        fs::FileStatus now;
        if (!files_.status(file.target.path, now)) return fail(file.role, errno);
        if (now.kind == fs::FileKind::kMissing) continue;
        const fs::Access access = file.role == Role::kKey ? fs::Access::kOwnerOnly : fs::Access::kShared;
        bool made = files_.link(file.target.path, file.backup);
        if (made) {
            file.oldFile = now.identity;
        } else if (errorMeansNoLink(errno)) {
            made = copyFile(files_, file.target.path, file.backup, access, file.oldFile);
        }
        if (!made) return fail(file.role, errno);
        file.hadOld = true;
    }
    committed_ = commitRecord(CommitRecord::State::kCommitted);
    undoParts_ = partsOnDisk(committed_);
    int part = 0;
    for (Member& file : members_)
        if (!file.stream()) file.part = part++;
    if (journals_.empty()) return true;  // nothing staged: the files written in place alone

    const std::string text = formatCommitRecord(committed_);
    // The primary's record is written last, and waited for last: it is the
    // commit point.
    for (std::size_t i = journals_.size(); i-- > 0;) {
        if (!journals_[i].appendCommitted(text)) return fail(Role::kCertificate, errno);
        journals_[i].startFlush();
    }
    // Closed once flushed: a late write error shows in the close, and
    // Windows moves nothing over a file that is still open.
    for (Member& file : members_) {
        if (file.replaces && (!files_.flush(file.file) || !file.file.close())) return fail(file.role, errno);
    }
    for (std::size_t i = journals_.size(); i-- > 0;) {
        if (!journals_[i].flush()) return fail(Role::kCertificate, errno);
    }
    return true;
}

bool OutputPair::writeInPlace(Member& file) {
    const bool regular = file.target.status.kind == fs::FileKind::kRegular && file.target.way == WriteWay::kInPlace;
    const std::string_view content = file.pending.view();
    if ((regular && !files_.truncate(file.file)) || !files_.write(file.file, content.data(), content.size()) ||
        !files_.flush(file.file) || !file.file.close())
        return fail(file.role, errno);
    return true;
}

// Steps c to e; allocates nothing.
bool OutputPair::putInPlace() {
    bool renamed = false;
    for (Member& file : members_) {
        if (!file.replaces) continue;
        if (renamed) pauseAt("between-renames");
        if (!files_.rename(file.staged, file.target.path)) return fail(file.role, errno);
        undoParts_[static_cast<std::size_t>(file.part)].newHere = true;
        forgetPendingFile(file.staged);
        renamed = true;
    }
    for (auto& lock : locks_) {
        if (!files_.flushFolder(lock->folder())) return fail(Role::kCertificate, errno);
    }
    for (Member& file : members_) {
        if (!file.inPlaceRegular()) continue;
        undoParts_[static_cast<std::size_t>(file.part)].newHere = true;
        if (!writeInPlace(file)) return false;
    }
    for (Member& file : members_) {
        if (file.stream() && !writeInPlace(file)) return false;
    }
    return true;
}

// Step f. The journals go only once nothing they name is left: a backup
// that cannot be removed now is removed by the next run's settlement.
void OutputPair::clearCommit() {
    bool settled = true;
    for (Member& file : members_) {
        if (file.replaces && file.hadOld) settled = (files_.remove(file.backup) || errno == ENOENT) && settled;
    }
    endJournals(settled);
}

void OutputPair::undo() {
    if (!settleBack(files_, committed_, undoParts_)) {
        leaveForRecovery();  // the journal and its files stay: the next run settles them
        return;
    }
    for (Member& file : members_) forgetPendingFile(file.staged);
    endJournals(true);
    state_ = State::kAbandoned;
}

// Secondary folders' journals first: until the primary's goes, a
// settlement can start again. Kept, for the next run to settle, when the
// pair's files are not all gone, or when one of them cannot be removed.
void OutputPair::endJournals(bool settled) {
    for (std::size_t i = journals_.size(); i-- > 0;) {
        if (!settled || !journals_[i].remove()) {
            settled = false;
            journals_[i].keep();
        }
    }
}

// Call inside a hold.
void OutputPair::discard() {
    bool settled = true;
    for (Member& file : members_) {
        file.file.close();
        if (!file.replaces) continue;
        settled = (files_.remove(file.staged) || errno == ENOENT) && settled;
        forgetPendingFile(file.staged);
        if (file.hadOld) settled = (files_.remove(file.backup) || errno == ENOENT) && settled;
    }
    endJournals(settled);
    state_ = State::kAbandoned;
}

bool OutputPair::commit() {
    if (!inState(State::kLocked, Role::kCertificate)) return false;
    for (const Member& file : members_) {
        if (!file.filled) return fail(file.role, EINVAL, "the output files' steps were called out of order");
    }
    InterruptionHold hold;
    try {
        if (!reachCommitPoint()) {
            discard();
            return false;
        }
    } catch (...) {
        discard();
        throw;
    }
    state_ = State::kCommitting;
    pauseAt("commit");
    // Nothing from here on allocates; should a platform call throw all the
    // same, the pair is undone as after any failure, and where even that
    // throws, the journal settles it at the next run.
    bool inPlace = false;
    try {
        inPlace = putInPlace();
    } catch (...) {
        fail(Role::kCertificate, ENOMEM);
    }
    if (!inPlace) {
        try {
            undo();
        } catch (...) {
            leaveForRecovery();
        }
        return false;
    }
    try {
        clearCommit();
    } catch (...) {
        for (Journal& journal : journals_) journal.keep();  // the next run removes what is left
    }
    state_ = State::kCommitted;
    return true;
}

void OutputPair::leaveForRecovery() {
    for (Journal& journal : journals_) journal.keep();
    for (Member& file : members_) forgetPendingFile(file.staged);
    state_ = State::kLeftForRecovery;
}

}  // namespace kelvo
