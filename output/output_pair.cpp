// How the pair is committed, and how a crash at any instant is recovered.
//
// Names. A commit has a pair id P of 16 hex digits. Beside each target it
// stages ".kelvo_certificates-P.<role>.new" (role "crt" or "key") and, once
// it commits, keeps the file it replaces under ".kelvo_certificates-P.<role>.old"
// (a second hard link, or a copy where the file system has no links). Each
// folder that takes a staged file is locked through ".kelvo_certificates.lock",
// and that lock file holds the commit record (commit_record.h): the pair id,
// the state, and for each staged file its folder, target name, whether an
// old file was backed up, and the identity of the new file.
//
// Steps of a run, with the state the record says:
//   1. lock each folder; recover what a dead run's record describes   (none)
//   2. record "staged P"                                                staged
//   3. create and write the .new files, and start their flush          staged
//   4. inside one interruption hold, to its end:
//      a. link (or copy) each existing target to its .old               staged
//      b. record "committed P" with the parts (each with its new file's
//         size and checksum), in the other folder first and the primary
//         folder last, then wait for every flush, the .new files' and
//         the records': the primary's flushed record is the commit
//         point                                                          committed
//      c. write and flush the files written in place                   committed
//      d. rename each .new over its target; flush each folder once      committed
//      e. remove the .old files, then the records                       none
//   5. remove the lock files while still holding them.
//
// The flushes of step 4b overlap: the order between the records and the
// new files' content is not needed, since recovery moves a .new file into
// place only when its size and checksum are the recorded ones. The names
// made before (the .new and .old files, the lock file) reach the disk with
// those flushes on the journaling file systems in use; where one does not
// carry them, recovery finds the .new file missing and undoes the commit.
//
// Recovery rule, applied by the next run that locks the folder, before it
// does anything else there: a "staged" record, or a "committed" one whose
// primary folder's record is not "committed P", means no target was
// touched: the pair's .new and .old files in the folder are removed. A
// "committed" record is settled, holding the lock of every folder it names:
//   - forward, when each part's target already is its new file or its .new
//     file is still there and whole: the remaining renames are made, then
//     the .old files removed;
//   - otherwise back (only after a failure in the live run undid a part):
//     each target that is its new file gets its .old file back (or is
//     removed when there was none), then the .new files are removed.
// Both directions are idempotent, so a crash during recovery is recovered
// by the same rule. The records are cleared last, secondary before primary.
// Recovery removes nothing that the pair at the names still needs: a .old
// file only once every target holds its new file, a .new file only once
// its target holds the old one again (or it was never used).
//
// A failed step of the live run (4a to 4d) settles the record backwards at
// once; if even that fails, the record and the files stay for the next run.
#include "output/output_pair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "process/interruptions.h"
#include "output/path_names.h"
#include "process/pending_files.h"

namespace kelvo {

namespace {

constexpr std::chrono::milliseconds kLockRetry{20};

// Bytes of a backup made by copying; an old certificate or key is a few KiB.
constexpr std::size_t kBackupLimit = 16 * 1024 * 1024;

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

bool isOurs(fs::FileSystem&, const fs::FileStatus& status) {
    return status.kind == fs::FileKind::kRegular && !status.isLink && status.ownedByUser;
}

// Removes name when it is a regular file of this user; nothing there is fine.
bool removeOurs(fs::FileSystem& files, const std::string& name) {
    fs::FileStatus status;
    if (!files.status(name, status)) return false;
    if (status.kind == fs::FileKind::kMissing || !isOurs(files, status)) return true;
    return files.remove(name) || errno == ENOENT;
}

// Notes a file just made for removal at an interruption; one that cannot be
// noted (its name longer than any the system takes) is removed again at
// once. Call inside a hold.
bool notePending(fs::FileSystem& files, const std::string& name) {
    if (notePendingFile(name)) return true;
    files.remove(name);
    errno = ENAMETOOLONG;
    return false;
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
bool copyFile(fs::FileSystem& files, const std::string& from, const std::string& to, fs::Access access) {
    fs::File source;
    std::string content;
    if (!files.openForReading(from, source) || !files.read(source, content, kBackupLimit)) return false;
    fs::File copy;
    if (!files.createNew(to, access, copy)) return false;
    const bool written = files.write(copy, content.data(), content.size()) && files.flush(copy);
    OPENSSL_cleanse(content.data(), content.size());
    if (written && copy.close()) return true;
    const int error = errno;
    files.remove(to);
    errno = error;
    return false;
}

// The locks a settlement works under: those the run holds, and those it
// takes for the moment.
class LockSet {
public:
    LockSet(fs::FileSystem& files, std::vector<FolderLock*> held, std::chrono::milliseconds limit)
        : files_(files), held_(std::move(held)), limit_(limit) {}

    // The lock of the folder with this absolute name, taken when not held.
    FolderLock* lockOf(const std::string& absoluteFolder) {
        for (FolderLock* lock : held_)
            if (lock->absoluteFolder() == absoluteFolder) return lock;
        std::unique_ptr<FolderLock> lock;
        if (!FolderLock::take(files_, absoluteFolder, limit_, lock)) return nullptr;
        if (!lock->held()) {
            errno = EACCES;  // a folder that takes no files cannot be settled
            return nullptr;
        }
        held_.push_back(lock.get());
        taken_.push_back(std::move(lock));
        return held_.back();
    }

private:
    fs::FileSystem& files_;
    std::vector<FolderLock*> held_;
    std::chrono::milliseconds limit_;
    std::vector<std::unique_ptr<FolderLock>> taken_;
};

// True when the staged file holds what the record says it was given.
bool isWhole(fs::FileSystem& files, const std::string& name, const CommitRecord::Part& part) {
    fs::File file;
    std::string content;
    if (!files.openForReading(name, file) || !files.read(file, content, part.size + 1)) return false;
    const bool whole = content.size() == part.size && contentDigest(content) == part.digest;
    OPENSSL_cleanse(content.data(), content.size());  // a key's text
    return whole;
}

struct PartOnDisk {
    const CommitRecord::Part* part;
    std::string target;
    std::string staged;
    std::string backup;
    bool newHere = false;        // the target is the new file
    bool stagedPresent = false;  // the .new file is there, and is the new file
};

bool inspect(fs::FileSystem& files, const std::string& pairId, const CommitRecord::Part& part, PartOnDisk& disk) {
    disk.part = &part;
    disk.target = path::joinName(part.folder, part.last);
    disk.staged = path::joinName(part.folder, stagedName(pairId, part.role));
    disk.backup = path::joinName(part.folder, backupName(pairId, part.role));
    fs::FileStatus target, staged;
    if (!files.status(disk.target, target) || !files.status(disk.staged, staged)) return false;
    disk.newHere = target.kind == fs::FileKind::kRegular && target.identity == part.newFile;
    disk.stagedPresent = isOurs(files, staged) && staged.identity == part.newFile && isWhole(files, disk.staged, part);
    return true;
}

// Each folder once: a pair in one folder costs one flush.
bool flushFolders(fs::FileSystem& files, const CommitRecord& record) {
    for (size_t i = 0; i < record.parts.size(); ++i) {
        const std::string& folder = record.parts[i].folder;
        const bool earlier = std::any_of(record.parts.begin(), record.parts.begin() + static_cast<long>(i),
                                         [&](const CommitRecord::Part& part) { return part.folder == folder; });
        if (!earlier && !files.flushFolder(folder)) return false;
    }
    return true;
}

// Moves every target of a committed record to its new file.
bool settleForward(fs::FileSystem& files, const CommitRecord& record, std::vector<PartOnDisk>& parts) {
    for (PartOnDisk& disk : parts) {
        if (disk.newHere) continue;
        if (!files.rename(disk.staged, disk.target)) return false;
        disk.newHere = true;
        disk.stagedPresent = false;
    }
    if (!flushFolders(files, record)) return false;
    for (const PartOnDisk& disk : parts)
        if (!removeOurs(files, disk.backup)) return false;
    return true;
}

// Puts every target of a record back to its old file.
bool settleBack(fs::FileSystem& files, const CommitRecord& record, std::vector<PartOnDisk>& parts) {
    for (PartOnDisk& disk : parts) {
        if (!disk.newHere) continue;
        if (disk.part->hadOld) {
            fs::FileStatus backup;
            if (!files.status(disk.backup, backup)) return false;
            if (!isOurs(files, backup)) {
                errno = ENOENT;  // the only copy of the old file is gone: nothing to undo to
                return false;
            }
            if (!files.rename(disk.backup, disk.target)) return false;
        } else if (!files.remove(disk.target) && errno != ENOENT) {
            return false;
        }
        disk.newHere = false;
    }
    if (!flushFolders(files, record)) return false;
    for (const PartOnDisk& disk : parts)
        if (!removeOurs(files, disk.staged) || !removeOurs(files, disk.backup)) return false;
    return true;
}

enum class Direction { kForwardIfPossible, kBack };

// Brings the targets of a committed record to one pair, all locks held.
bool settle(fs::FileSystem& files, const CommitRecord& record, Direction direction) {
    std::vector<PartOnDisk> parts(record.parts.size());
    for (size_t i = 0; i < parts.size(); ++i)
        if (!inspect(files, record.pairId, record.parts[i], parts[i])) return false;
    const bool forwardPossible = std::all_of(parts.begin(), parts.end(), [](const PartOnDisk& disk) {
        return disk.newHere || disk.stagedPresent;
    });
    if (direction == Direction::kForwardIfPossible && forwardPossible && settleForward(files, record, parts))
        return true;
    return settleBack(files, record, parts);
}

// Removes the pair's files in the folder of this lock: no target there was
// touched.
bool discardInFolder(fs::FileSystem& files, FolderLock& lock, const std::string& pairId) {
    for (const Role role : {Role::kCertificate, Role::kKey}) {
        if (!removeOurs(files, path::joinName(lock.folder(), stagedName(pairId, roleName(role)))) ||
            !removeOurs(files, path::joinName(lock.folder(), backupName(pairId, roleName(role)))))
            return false;
    }
    return lock.writeRecord(CommitRecord{});
}

bool clearRecords(const CommitRecord& record, LockSet& locks) {
    // The primary's record last: until it goes, recovery can start again.
    std::vector<std::string> folders;
    for (const CommitRecord::Part& part : record.parts)
        if (part.folder != record.primaryFolder &&
            std::find(folders.begin(), folders.end(), part.folder) == folders.end())
            folders.push_back(part.folder);
    folders.push_back(record.primaryFolder);
    for (const std::string& folder : folders) {
        FolderLock* lock = locks.lockOf(folder);
        if (lock == nullptr || !lock->writeRecord(CommitRecord{})) return false;
    }
    return true;
}

bool recoverWith(fs::FileSystem& files, FolderLock& here, LockSet& locks) {
    const CommitRecord record = here.record();
    if (record.state == CommitRecord::State::kNone) return true;
    if (record.state == CommitRecord::State::kStaged) return discardInFolder(files, here, record.pairId);

    CommitRecord deciding = record;
    if (record.primaryFolder != here.absoluteFolder()) {
        FolderLock* primary = locks.lockOf(record.primaryFolder);
        if (primary == nullptr) return false;
        deciding = primary->record();
        if (deciding.state != CommitRecord::State::kCommitted || deciding.pairId != record.pairId)
            return discardInFolder(files, here, record.pairId);
    }
    for (const CommitRecord::Part& part : deciding.parts) {
        if (part.last.empty() || part.last == "." || part.last == ".." ||
            path::splitName(part.last).last != part.last) {
            errno = EINVAL;  // not a record this program writes
            return false;
        }
        if (locks.lockOf(part.folder) == nullptr) return false;
    }
    return settle(files, deciding, Direction::kForwardIfPossible) && clearRecords(deciding, locks);
}

// Removes what dead runs left in the lock's folder and no record names any
// more: regular files of this user with the names of a pair's files, looked
// at without opening them. A folder that cannot be listed keeps them.
void removeLeftovers(fs::FileSystem& files, const FolderLock& lock) {
    std::vector<std::string> names;
    if (!files.listFolder(lock.folder(), names)) return;
    for (const std::string& last : names)
        if (isPairFileName(last)) removeOurs(files, path::joinName(lock.folder(), last));
}

}  // namespace

// ---- FolderLock

bool FolderLock::take(fs::FileSystem& files, const std::string& folder, std::chrono::milliseconds limit,
                      std::unique_ptr<FolderLock>& lock) {
    lock.reset(new FolderLock(files));
    lock->folder_ = folder;
    lock->lockName_ = path::joinName(folder, kLockFileName);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        fs::File file;
        if (files.openLockFile(lock->lockName_, file)) {
            if (files.tryLock(file)) {
                // Still the file at that name: the run that held it before
                // may have removed it meanwhile.
                fs::FileStatus mine, atName;
                if (!files.statusOf(file, mine) || !files.status(lock->lockName_, atName)) return false;
                if (atName.kind == fs::FileKind::kRegular && !atName.isLink && atName.identity == mine.identity) {
                    fs::FileStatus folderStatus;
                    if (!files.status(folder, folderStatus) || !files.absoluteName(folder, lock->absoluteFolder_))
                        return false;
                    lock->folderIdentity_ = folderStatus.identity;
                    lock->ownRecord_ = mine.ownedByUser;
                    InterruptionHold hold;
                    if (!notePending(files, lock->lockName_)) return false;
                    lock->file_ = std::move(file);
                    return true;
                }
                continue;
            }
            if (errno != EWOULDBLOCK) return false;
        } else {
            const int error = errno;
            if (!errorMeansNoCreate(error)) return false;
            // A folder where no file can be created needs no lock: nothing
            // is staged there. A lock file that exists and cannot be opened
            // is another user's run (or, on Windows, one being removed).
            fs::FileStatus existing;
            if (files.status(lock->lockName_, existing) && existing.kind == fs::FileKind::kMissing) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
}

FolderLock::~FolderLock() {
    if (!file_.isOpen()) return;
    InterruptionHold hold;
    forgetPendingFile(lockName_);
    if (!keepFile_) files_.remove(lockName_);
    file_.close();
}

CommitRecord FolderLock::record() const {
    std::string text;
    if (!ownRecord_ || !files_.read(file_, text, 64 * 1024)) return {};
    return parseCommitRecord(text);
}

bool FolderLock::writeRecord(const CommitRecord& record) {
    const std::string text = formatCommitRecord(record);
    if (!files_.truncate(file_)) return false;
    if (!text.empty() && !files_.write(file_, text.data(), text.size())) return false;
    ownRecord_ = true;
    return true;
}

void FolderLock::startFlush() { files_.startFlush(file_); }

bool FolderLock::flush() { return files_.flush(file_); }

bool recoverFolder(fs::FileSystem& files, FolderLock& lock, std::chrono::milliseconds limit) {
    LockSet locks(files, {&lock}, limit);
    return recoverWith(files, lock, locks);
}

// ---- OutputPair

struct OutputPair::Member {
    Role role;
    std::string name;
    OutputTarget target;
    int resolveError = 0;
    FolderLock* lock = nullptr;  // of the folder a staged file is in
    int unlockedError = EACCES;  // why there is none: its folder takes no new files, or is missing
    fs::File file;               // the staged file, or the file written in place
    std::string staged;          // the staged file's name; empty when written in place
    std::string backup;          // once made
    bool hadOld = false;
    fs::FileIdentity newFile;
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
    PendingBytes pending;
    bool replaces = false;  // staged, and moved over the target at the commit

    bool inPlace() const { return !replaces; }
};

OutputPair::OutputPair(fs::FileSystem& files) : files_(files), pairId_(newPairId()) {
    members_.resize(2);
    members_[0].role = Role::kCertificate;
    members_[1].role = Role::kKey;
}

OutputPair::~OutputPair() {
    if (committed_) return;
    if (keepForRecovery_) {
        InterruptionHold hold;
        for (Member& file : members_) {
            forgetPendingFile(file.staged);
            forgetPendingFile(file.backup);
        }
        for (auto& lock : locks_) lock->keepFile();
        return;
    }
    discardStaged();
}

OutputPair::Member& OutputPair::member(Role role) { return members_[role == Role::kCertificate ? 0 : 1]; }

// The file a lock was taken for (the first, where both share its folder).
const OutputPair::Member& OutputPair::ownerOf(const FolderLock& lock) const {
    return *std::find_if(members_.begin(), members_.end(), [&](const Member& file) { return file.lock == &lock; });
}

const std::string& OutputPair::nameOf(Role role) const { return members_[role == Role::kCertificate ? 0 : 1].name; }

bool OutputPair::fail(Role role, int error, std::string reason) {
    problem_ = OutputProblem{role, error, std::move(reason), {}};
    errno = error;
    return false;
}

void OutputPair::discardStaged() {
    InterruptionHold hold;
    for (Member& file : members_) {
        file.file.close();
        for (std::string* name : {&file.staged, &file.backup}) {
            if (name->empty()) continue;
            files_.remove(*name);
            forgetPendingFile(*name);
            name->clear();
        }
    }
}

bool OutputPair::resolve(const std::string& certificateName, const std::string& keyName) {
    members_[0].name = certificateName;
    members_[1].name = keyName;
    for (Member& file : members_) {
        if (!resolveOutputTarget(files_, file.name, file.target)) file.resolveError = errno;
    }
    if (members_[0].resolveError == 0 && members_[1].resolveError == 0 &&
        sameOutputFile(files_, members_[0].target, members_[1].target)) {
        problem_ = OutputProblem{Role::kCertificate, 0, "same file", {}};
        return false;
    }
    return true;
}

bool OutputPair::lock(std::chrono::milliseconds limit) {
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
        if (!FolderLock::take(files_, entry.file->target.folder, limit, lock)) {
            const int error = errno;
            fail(entry.file->role, error);
            if (error == EWOULDBLOCK) problem_.busyName = entry.file->name;
            return false;
        }
        if (!lock->held()) continue;
        entry.file->lock = lock.get();
        locks_.push_back(std::move(lock));
    }
    // Every lock is held before any recovery: a commit that spans two of
    // this run's folders is settled under both.
    std::vector<FolderLock*> held;
    for (auto& lock : locks_) held.push_back(lock.get());
    LockSet lockSet(files_, held, limit);
    for (Member& file : members_) {
        if (file.lock == nullptr) continue;
        if (!recoverWith(files_, *file.lock, lockSet)) {
            const int error = errno;
            fail(file.role, error);
            if (error == EWOULDBLOCK) problem_.busyName = file.name;
            return false;
        }
    }
    CommitRecord staged;
    staged.state = CommitRecord::State::kStaged;
    staged.pairId = pairId_;
    for (auto& lock : locks_) {
        removeLeftovers(files_, *lock);
        // Names this run's files, for a run that finds them after a crash
        // in a folder it may not list.
        if (!lock->writeRecord(staged)) return fail(ownerOf(*lock).role, errno);
    }
    return true;
}

bool OutputPair::prepare(Role role) {
    Member& file = member(role);
    if (file.resolveError != 0) return fail(role, file.resolveError);
    if (file.target.way == WriteWay::kDescriptor) {
        if (!files_.duplicate(file.target.descriptor, file.file)) return fail(role, errno);
        return true;
    }
    if (file.target.way == WriteWay::kInPlace) {
        if (!files_.openForWriting(file.target.path, file.file)) return fail(role, errno);
        return true;
    }
    if (!prepareStaged(file)) return fail(role, problem_.error = errno, problem_.reason);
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
        } else if (!notePending(files_, name)) {
            return false;
        } else {
            file.staged = name;
            file.replaces = true;
        }
    }
    if (file.staged.empty()) {
        // A folder where no file can be created, or a file that cannot be
        // replaced, holding a file the user may write: written in place, as
        // a plain write would.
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
    if (status.kind == fs::FileKind::kRegular &&
        !files_.copyAccess(file.file, access, file.target.path, status))
        return false;
    fs::FileStatus created;
    if (!files_.statusOf(file.file, created)) return false;
    file.newFile = created.identity;
    return true;
}

bool OutputPair::fill(Role role, std::string_view content) {
    Member& file = member(role);
    if (file.inPlace()) {
        file.pending.assign(content, role == Role::kKey);
        return true;
    }
    if (!files_.write(file.file, content.data(), content.size())) return fail(role, errno);
    file.size = content.size();
    file.digest = contentDigest(content);
    // Waited for at the commit, with the other flushes.
    files_.startFlush(file.file);
    return true;
}

bool OutputPair::makeBackups() {
    for (Member& file : members_) {
        if (file.inPlace()) continue;
        fs::FileStatus now;
        if (!files_.status(file.target.path, now)) return fail(file.role, errno);
        if (now.kind == fs::FileKind::kMissing) continue;
        const std::string name = path::joinName(file.target.folder, backupName(pairId_, roleName(file.role)));
        bool made = files_.link(file.target.path, name);
        if (!made && errorMeansNoLink(errno)) {
            made = copyFile(files_, file.target.path, name,
                            file.role == Role::kKey ? fs::Access::kOwnerOnly : fs::Access::kShared);
        }
        if (!made || !notePending(files_, name)) return fail(file.role, errno);
        file.backup = name;
        file.hadOld = true;
    }
    return true;
}

bool OutputPair::recordCommit(CommitRecord::State state) {
    CommitRecord record;
    record.state = state;
    record.pairId = pairId_;
    record.primaryFolder = locks_.front()->absoluteFolder();
    for (const Member& file : members_) {
        if (file.inPlace()) continue;
        record.parts.push_back(partOf(file));
    }
    // The primary's record is written last, and waited for last: it is the
    // commit point.
    for (size_t i = locks_.size(); i-- > 0;) {
        if (!locks_[i]->writeRecord(record)) return fail(ownerOf(*locks_[i]).role, errno);
        locks_[i]->startFlush();
    }
    // Closed once flushed: a late write error shows in the close, and
    // Windows moves nothing over a file that is still open.
    for (Member& file : members_) {
        if (!file.inPlace() && (!files_.flush(file.file) || !file.file.close())) return fail(file.role, errno);
    }
    for (size_t i = locks_.size(); i-- > 0;) {
        if (!locks_[i]->flush()) return fail(ownerOf(*locks_[i]).role, errno);
    }
    return true;
}

CommitRecord::Part OutputPair::partOf(const Member& file) const {
    return {roleName(file.role), file.lock->absoluteFolder(), path::splitName(file.target.path).last,
            file.hadOld, file.newFile, file.size, file.digest};
}

bool OutputPair::writeInPlace(Member& file) {
    const bool truncate = file.target.way == WriteWay::kInPlace && file.target.status.kind == fs::FileKind::kRegular;
    const std::string_view content = file.pending.view();
    if ((truncate && !files_.truncate(file.file)) || !files_.write(file.file, content.data(), content.size()) ||
        !files_.flush(file.file) || !file.file.close())
        return fail(file.role, errno);
    return true;
}

bool OutputPair::commit() {
    InterruptionHold hold;
    const bool staging = std::any_of(members_.begin(), members_.end(), [](const Member& file) { return !file.inPlace(); });
    const auto undo = [&](Role role, int error) {
        if (!staging) return fail(role, error);
        std::vector<FolderLock*> held;
        for (auto& lock : locks_) held.push_back(lock.get());
        LockSet lockSet(files_, held, std::chrono::milliseconds(0));
        CommitRecord record;
        record.pairId = pairId_;
        record.primaryFolder = locks_.front()->absoluteFolder();
        for (const Member& file : members_) {
            if (!file.inPlace()) record.parts.push_back(partOf(file));
        }
        if (!settle(files_, record, Direction::kBack) || !clearRecords(record, lockSet)) keepForRecovery_ = true;
        if (!keepForRecovery_) {
            for (Member& file : members_) {
                forgetPendingFile(file.staged);
                forgetPendingFile(file.backup);
                file.staged.clear();
                file.backup.clear();
            }
        }
        return fail(role, error);
    };
    if (staging) {
        if (!makeBackups()) return undo(problem_.role, problem_.error);
        if (!recordCommit(CommitRecord::State::kCommitted)) return undo(problem_.role, problem_.error);
    }
    pauseAt("commit");
    for (Member& file : members_) {
        if (file.inPlace() && !writeInPlace(file)) return undo(file.role, problem_.error);
    }
    bool renamed = false;
    for (Member& file : members_) {
        if (file.inPlace()) continue;
        if (renamed) pauseAt("between-renames");
        if (!files_.rename(file.staged, file.target.path)) return undo(file.role, errno);
        renamed = true;
    }
    for (auto& lock : locks_) {
        if (!files_.flushFolder(lock->folder())) return undo(ownerOf(*lock).role, errno);
    }
    for (Member& file : members_) {
        forgetPendingFile(file.staged);
        file.staged.clear();
    }
    committed_ = true;
    for (Member& file : members_) {
        if (file.backup.empty()) continue;
        files_.remove(file.backup);
        forgetPendingFile(file.backup);
    }
    for (auto& lock : locks_) lock->writeRecord(CommitRecord{});
    return true;
}

}  // namespace kelvo
