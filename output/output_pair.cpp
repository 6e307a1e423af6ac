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

const Failure& openFailureOf(Role role) {
    return role == Role::kKey ? failure::kOpenKeyFile : failure::kOpenCertificateFile;
}

const Failure& writeFailureOf(Role role) {
    return role == Role::kKey ? failure::kSaveKey : failure::kWriteCertificate;
}

constexpr const char* kOutOfOrder = "the output files' steps were called out of order";
constexpr const char* kNotOwnerOnly = "it cannot be made readable by its owner alone";

}  // namespace

struct OutputPair::Member {
    Role role;
    std::string name;
    OutputTarget target;
    Status unresolved;  // a name that cannot be followed: its file's step (prepare) reports it
    FolderLock* lock = nullptr;  // of the folder a staged file is in
    // Why there is none: its folder takes no new files (EACCES), or is
    // missing; the error creating the staged file would give.
    int unlockedError = EACCES;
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
    // How a failure past the commit point is reported: made before it.
    FileFailure placeFailure{failure::kWriteCertificate};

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

// A failure's detail on the role's file: the system's text for it, or a
// reason of the program's own.
FailureDetail OutputPair::systemDetail(Role role, int error) const {
    return FailureDetail::systemErrorFor(nameOf(role), error);
}

FailureDetail OutputPair::reasonDetail(Role role, const std::string& reason) const {
    return FailureDetail::line("'" + nameOf(role) + "': " + reason);
}

// What prepare gives: the role's failure to open its file; a certificate's
// with the library's queued error records.
Problem OutputPair::openProblem(Role role, FailureDetail detail) const {
    if (role == Role::kCertificate) detail = std::move(detail).withLibraryErrors();
    return Problem(openFailureOf(role), std::move(detail));
}

// What fill and commit give: the role's failure to write its file.
Problem OutputPair::writeProblem(Role role, FailureDetail detail) const {
    return Problem(writeFailureOf(role), std::move(detail));
}

Status OutputPair::resolve(const std::string& certificateName, const std::string& keyName) {
    if (state_ != State::kEmpty) return openProblem(Role::kCertificate, reasonDetail(Role::kCertificate, kOutOfOrder));
    members_[0].name = certificateName;
    members_[1].name = keyName;
    for (Member& file : members_) {
        if (!resolveOutputTarget(files_, file.name, file.target))
            file.unresolved = openProblem(file.role, systemDetail(file.role, errno));
        if (file.target.way != WriteWay::kDescriptor &&
            (isReservedName(path::splitName(file.name).last) ||
             (!file.unresolved && isReservedName(path::splitName(file.target.path).last))))
            return Problem(openFailureOf(file.role),
                           reasonDetail(file.role, "a name the program keeps for its own files"));
    }
    if (!members_[0].unresolved && !members_[1].unresolved &&
        sameOutputFile(files_, members_[0].target, members_[1].target))
        return Problem(failure::kSameOutputFile);
    state_ = State::kResolved;
    return kSucceeded;
}

Status OutputPair::lock(std::chrono::milliseconds limit) {
    if (state_ != State::kResolved)
        return Problem(failure::kOutputFilesBusy, reasonDetail(Role::kCertificate, kOutOfOrder));
    struct Wanted {
        Member* file;
        fs::FileIdentity folder;
    };
    std::vector<Wanted> wanted;
    for (Member& file : members_) {
        if (file.unresolved || file.target.way != WriteWay::kReplace) continue;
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
        Outcome<std::unique_ptr<FolderLock>> taken =
            FolderLock::take(files_, entry.file->target.folder, entry.file->name, limit);
        if (!taken) return taken.error();
        if (*taken == nullptr) continue;  // nothing can be staged there
        entry.file->lock = taken->get();
        locks_.push_back(std::move(*taken));
    }
    pauseAt("locked");
    // Every lock is held before any settlement: a commit that spans two of
    // this run's folders is settled under both.
    std::vector<FolderLock*> held;
    for (auto& lock : locks_) held.push_back(lock.get());
    LockSet lockSet(files_, held, limit);
    for (auto& lock : locks_) {
        if (Status problem = settleJournal(files_, *lock, lockSet)) return problem;
    }
    if (namesOneFileIgnoringCase()) return Problem(failure::kSameOutputFile);
    CommitRecord staged;
    staged.pairId = pairId_;
    staged.primaryFolder = locks_.empty() ? std::string() : locks_.front()->absoluteFolder();
    journals_.resize(locks_.size());
    state_ = State::kLocked;  // from here on, leaving scope removes what the run made
    for (std::size_t i = 0; i < locks_.size(); ++i) {
        if (Status problem = journals_[i].begin(files_, locks_[i]->folder(), staged)) return problem;
    }
    return kSucceeded;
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

Status OutputPair::prepare(Role role) {
    Member& file = member(role);
    if (state_ != State::kLocked || file.prepared) return openProblem(role, reasonDetail(role, kOutOfOrder));
    if (file.unresolved) return file.unresolved;
    if (file.target.way == WriteWay::kDescriptor) {
        if (!files_.duplicate(file.target.descriptor, file.file)) return openProblem(role, systemDetail(role, errno));
        // A key written through a descriptor that leads to a file ends as
        // every key file the program makes: nothing for group or others.
        fs::FileStatus status;
        if (!files_.statusOf(file.file, status)) return openProblem(role, systemDetail(role, errno));
        if (role == Role::kKey && status.kind == fs::FileKind::kRegular && !files_.isOwnerOnly(status) &&
            !files_.makeOwnerOnly(file.file))
            return openProblem(role, reasonDetail(role, kNotOwnerOnly));
    } else if (file.target.way == WriteWay::kInPlace) {
        if (!files_.openForWriting(file.target.path, file.file)) return openProblem(role, systemDetail(role, errno));
    } else if (Status problem = prepareStaged(file)) {
        return problem;
    }
    bool keeps = true;
    if (role == Role::kKey && file.target.way != WriteWay::kDescriptor &&
        file.target.status.kind != fs::FileKind::kOther && files_.keepsAccessLists(file.target.folder, keeps) &&
        !keeps)
        keyFolderWithoutAccessLists_ = file.target.folder;
    file.prepared = true;
    return kSucceeded;
}

Status OutputPair::prepareStaged(Member& file) {
    const Role role = file.role;
    const fs::FileStatus& status = file.target.status;
    if (status.kind == fs::FileKind::kDirectory) return openProblem(role, systemDetail(role, EISDIR));
    fs::File existing;
    // A file the user may not write stays as it is.
    if (status.kind == fs::FileKind::kRegular && !files_.openForWriting(file.target.path, existing))
        return openProblem(role, systemDetail(role, errno));

    const fs::Access access = role == Role::kKey ? fs::Access::kOwnerOnly : fs::Access::kShared;
    const bool replaceable = !existing.isOpen() || files_.mayReplace(file.target.folder, status);
    int error = file.unlockedError;
    if (replaceable && file.lock != nullptr) {
        const std::string name = path::joinName(file.target.folder, stagedName(pairId_, roleName(role)));
        InterruptionHold hold;
        if (!files_.createNew(name, access, file.file)) {
            error = errno;
        } else if (!notePendingFile(name)) {
            files_.remove(name);
            return openProblem(role, systemDetail(role, ENAMETOOLONG));
        } else {
            file.staged = name;
            file.replaces = true;
        }
    }
    if (!file.replaces) {
        // A folder where no file can be created, or a file that cannot be
        // replaced, holding a file the user may write: written in place, as
        // a plain write would, inside the commit.
        if (!existing.isOpen() || (replaceable && !errorMeansNoCreate(error)))
            return openProblem(role, systemDetail(role, error));
        file.target.way = WriteWay::kInPlace;
        file.file = std::move(existing);
        if (access == fs::Access::kOwnerOnly && !files_.isOwnerOnly(status) && !files_.makeOwnerOnly(file.file))
            return openProblem(role, reasonDetail(role, kNotOwnerOnly));
        return kSucceeded;
    }
    file.backup = path::joinName(file.target.folder, backupName(pairId_, roleName(role)));
    fs::FileStatus created;
    if ((status.kind == fs::FileKind::kRegular && !files_.copyAccess(file.file, access, file.target.path, status)) ||
        !files_.statusOf(file.file, created))
        return openProblem(role, systemDetail(role, errno));
    file.newFile = created.identity;
    return kSucceeded;
}

Status OutputPair::fill(Role role, std::string_view content) {
    Member& file = member(role);
    if (state_ != State::kLocked || !file.prepared || file.filled)
        return writeProblem(role, reasonDetail(role, kOutOfOrder));
    file.size = content.size();
    file.digest = contentDigest(content);
    if (!file.replaces) {
        file.pending.assign(content, role == Role::kKey);
    } else {
        if (!files_.write(file.file, content.data(), content.size()))
            return writeProblem(role, systemDetail(role, errno));
        // Waited for at the commit, with the other flushes.
        files_.startFlush(file.file);
    }
    file.filled = true;
    return kSucceeded;
}

// A copy of the old file under its backup's name, flushed: the backup on a
// file system without hard links. The copy of a key is owner-only.
Status OutputPair::copyOldFile(Member& file, fs::FileIdentity& copied) {
    const fs::Access access = file.role == Role::kKey ? fs::Access::kOwnerOnly : fs::Access::kShared;
    fs::File source;
    std::string content;
    if (!files_.openForReading(file.target.path, source) || !files_.read(source, content, kOldContentLimit))
        return writeProblem(file.role, systemDetail(file.role, errno));
    fs::File copy;
    if (!files_.createNew(file.backup, access, copy)) return writeProblem(file.role, systemDetail(file.role, errno));
    fs::FileStatus status;
    bool written = false;
    try {
        written = files_.write(copy, content.data(), content.size()) && files_.flush(copy) &&
                  files_.statusOf(copy, status);
    } catch (...) {
        files_.remove(file.backup);
        throw;
    }
    OPENSSL_cleanse(content.data(), content.size());
    if (written && copy.close()) {
        copied = status.identity;
        return kSucceeded;
    }
    Problem problem = writeProblem(file.role, systemDetail(file.role, errno));
    files_.remove(file.backup);
    return problem;
}

Status OutputPair::keepOldContent(Member& file) {
    fs::File old;
    if (!files_.openForReading(file.target.path, old) || !files_.read(old, file.oldContent, kOldContentLimit) ||
        !files_.absoluteName(file.target.folder, file.absoluteFolder))
        return writeProblem(file.role, systemDetail(file.role, errno));
    if (file.oldContent.size() >= kOldContentLimit)
        return writeProblem(file.role, reasonDetail(file.role, "it is too large to be kept while it is overwritten"));
    file.hadOld = true;
    file.oldFile = file.target.status.identity;
    file.newFile = file.target.status.identity;
    return kSucceeded;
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

Status OutputPair::reachCommitPoint() {
    for (Member& file : members_) {
        if (file.inPlaceRegular()) {
            if (Status problem = keepOldContent(file)) return problem;
            continue;
        }
        if (!file.replaces) continue;
        fs::FileStatus now;
        if (!files_.status(file.target.path, now)) return writeProblem(file.role, systemDetail(file.role, errno));
        if (now.kind == fs::FileKind::kMissing) continue;
        if (files_.link(file.target.path, file.backup)) {
            file.oldFile = now.identity;
        } else if (const int error = errno; !errorMeansNoLink(error)) {
            return writeProblem(file.role, systemDetail(file.role, error));
        } else if (Status problem = copyOldFile(file, file.oldFile)) {
            return problem;
        }
        file.hadOld = true;
    }
    committed_ = commitRecord(CommitRecord::State::kCommitted);
    undoParts_ = partsOnDisk(committed_);
    int part = 0;
    for (Member& file : members_) {
        if (!file.stream()) file.part = part++;
        file.placeFailure = FileFailure(writeFailureOf(file.role), file.name);
    }
    if (journals_.empty()) return kSucceeded;  // nothing staged: the files written in place alone

    const std::string text = formatCommitRecord(committed_);
    const auto onCertificate = [&] {
        return FileFailure(writeFailureOf(Role::kCertificate), nameOf(Role::kCertificate));
    };
    // The primary's record is written last, and waited for last: it is the
    // commit point.
    for (std::size_t i = journals_.size(); i-- > 0;) {
        if (Status problem = journals_[i].appendCommitted(text, onCertificate())) return problem;
        journals_[i].startFlush();
    }
    // Closed once flushed: a late write error shows in the close, and
    // Windows moves nothing over a file that is still open.
    for (Member& file : members_) {
        if (file.replaces && (!files_.flush(file.file) || !file.file.close()))
            return writeProblem(file.role, systemDetail(file.role, errno));
    }
    for (std::size_t i = journals_.size(); i-- > 0;) {
        if (Status problem = journals_[i].flush(onCertificate())) return problem;
    }
    return kSucceeded;
}

Status OutputPair::writeInPlace(Member& file) {
    const bool regular = file.target.status.kind == fs::FileKind::kRegular && file.target.way == WriteWay::kInPlace;
    const std::string_view content = file.pending.view();
    if ((regular && !files_.truncate(file.file)) || !files_.write(file.file, content.data(), content.size()) ||
        !files_.flush(file.file) || !file.file.close())
        return file.placeFailure.with(errno);
    return kSucceeded;
}

// Steps c to e; allocates nothing, failing included.
Status OutputPair::putInPlace() {
    bool renamed = false;
    for (Member& file : members_) {
        if (!file.replaces) continue;
        if (renamed) pauseAt("between-renames");
        if (!files_.rename(file.staged, file.target.path)) return file.placeFailure.with(errno);
        undoParts_[static_cast<std::size_t>(file.part)].newHere = true;
        forgetPendingFile(file.staged);
        renamed = true;
    }
    for (auto& lock : locks_) {
        if (!files_.flushFolder(lock->folder())) return member(Role::kCertificate).placeFailure.with(errno);
    }
    for (Member& file : members_) {
        if (!file.inPlaceRegular()) continue;
        undoParts_[static_cast<std::size_t>(file.part)].newHere = true;
        if (Status problem = writeInPlace(file)) return problem;
    }
    for (Member& file : members_) {
        if (!file.stream()) continue;
        if (Status problem = writeInPlace(file)) return problem;
    }
    return kSucceeded;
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
    // The commit's own failure is the one reported; the undo's names no
    // file, so that it allocates nothing.
    FileFailure unreported(failure::kWriteCertificate);
    if (settleBack(files_, committed_, undoParts_, unreported)) {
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

Status OutputPair::commit() {
    if (state_ != State::kLocked)
        return writeProblem(Role::kCertificate, reasonDetail(Role::kCertificate, kOutOfOrder));
    for (const Member& file : members_) {
        if (!file.filled) return writeProblem(file.role, reasonDetail(file.role, kOutOfOrder));
    }
    InterruptionHold hold;
    try {
        if (Status problem = reachCommitPoint()) {
            discard();
            return problem;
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
    Status problem;
    try {
        problem = putInPlace();
    } catch (...) {
        problem = member(Role::kCertificate).placeFailure.with(ENOMEM);
    }
    if (problem) {
        try {
            undo();
        } catch (...) {
            leaveForRecovery();
        }
        return problem;
    }
    try {
        clearCommit();
    } catch (...) {
        for (Journal& journal : journals_) journal.keep();  // the next run removes what is left
    }
    state_ = State::kCommitted;
    return kSucceeded;
}

void OutputPair::leaveForRecovery() {
    for (Journal& journal : journals_) journal.keep();
    for (Member& file : members_) forgetPendingFile(file.staged);
    state_ = State::kLeftForRecovery;
}

}  // namespace kelvo
