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
//        link, or a copy where the file system has none) and the old
//        content's size and SHA-256; the old bytes of each regular file
//        written in place are read
//     b. "committed" with every part appended to each journal, the
//        primary's last; the .new files' and the journals' flushes
//        awaited, the primary's last: the commit point            committed
//     c. the record settled forward (journal.h's placeParts, the routine
//        recovery runs): each .new file renamed over its target, each
//        folder flushed once, each regular file written in place
//        overwritten and flushed
//     d. each device, FIFO or descriptor written
//     e. the backups removed, then the journals, the primary's last
//        (finishSettlement)
// A failure in c or d settles the record back at once with the same
// routine; if even that fails, the journal and its files stay for the
// next run.
#include "output/output_pair.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <openssl/crypto.h>

#include "output/access_policy.h"
#include "fs/path_names.h"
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
    Content old;
    Content made;
    PendingBytes pending;     // bytes for a file written in place
    std::string oldContent;   // a regular file written in place: what it held
    std::string absoluteFolder;  // a regular file written in place: its folder, for the record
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
            for (OutputFolder& folder : folders_) folder.journal.keep();
            break;
        default:
            break;
    }
    for (Member& file : members_) OPENSSL_cleanse(file.oldContent.data(), file.oldContent.size());
    for (CommitRecord::Part& part : committed_.parts) {
        OPENSSL_cleanse(part.oldContent.data(), part.oldContent.size());
        OPENSSL_cleanse(part.newContent.data(), part.newContent.size());
    }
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
        const auto same = std::find_if(folders_.begin(), folders_.end(), [&](const OutputFolder& folder) {
            return folder.lock->folderIdentity() == entry.folder;
        });
        if (same != folders_.end()) {
            entry.file->lock = same->lock.get();
            continue;
        }
        Outcome<std::unique_ptr<FolderLock>> taken =
            FolderLock::take(files_, entry.file->target.folder, entry.file->name, limit);
        if (!taken) return taken.error();
        if (*taken == nullptr) continue;  // nothing can be staged there
        entry.file->lock = taken->get();
        folders_.push_back({std::move(*taken), Journal()});
    }
    pauseAt("locked");
    // Every lock is held before any settlement: a commit that spans two of
    // this run's folders is settled under both.
    std::vector<FolderLock*> held;
    for (OutputFolder& folder : folders_) held.push_back(folder.lock.get());
    LockSet lockSet(files_, held, limit);
    for (OutputFolder& folder : folders_) {
        if (Status problem = settleJournal(files_, *folder.lock, lockSet)) return problem;
    }
    if (namesOneFileIgnoringCase()) return Problem(failure::kSameOutputFile);
    CommitRecord staged;
    staged.pairId = pairId_;
    staged.primaryFolder = folders_.empty() ? std::string() : folders_.front().lock->absoluteFolder();
    state_ = State::kLocked;  // from here on, leaving scope removes what the run made
    for (std::size_t i = 0; i < folders_.size(); ++i) {
        staged.here = folders_[i].lock->absoluteFolder();
        if (Status problem = folders_[i].journal.begin(files_, folders_[i].lock->folder(), staged)) return problem;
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
    std::string lockInCapitals = kLockFileName;
    for (char& c : lockInCapitals) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    fs::FileStatus capitals;
    return files_.status(path::joinName(certificate.lock->folder(), lockInCapitals), capitals) &&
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
        if (role == Role::kKey && status.kind == fs::FileKind::kRegular && !isOwnerOnly(status) &&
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
    fs::FileStatus folder;
    const bool replaceable = !existing.isOpen() || !files_.status(file.target.folder, folder) ||
                             mayReplace(folder, status, files_.runsAsAdministrator());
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
        if (access == fs::Access::kOwnerOnly && !isOwnerOnly(status) && !files_.makeOwnerOnly(file.file))
            return openProblem(role, reasonDetail(role, kNotOwnerOnly));
        return kSucceeded;
    }
    file.backup = path::joinName(file.target.folder, backupName(pairId_, roleName(role)));
    if (status.kind == fs::FileKind::kRegular &&
        !files_.copyAccess(file.file, access, file.target.path,
                           replacementAccess(access, status, files_.runsAsAdministrator())))
        return openProblem(role, systemDetail(role, errno));
    return kSucceeded;
}

Status OutputPair::fill(Role role, std::string_view content) {
    Member& file = member(role);
    if (state_ != State::kLocked || !file.prepared || file.filled)
        return writeProblem(role, reasonDetail(role, kOutOfOrder));
    file.made = contentOf(content);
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
Status OutputPair::copyOldFile(Member& file) {
    const fs::Access access = file.role == Role::kKey ? fs::Access::kOwnerOnly : fs::Access::kShared;
    std::string content;
    if (Status problem = readOld(file, file.target.path, content)) return problem;
    file.old = contentOf(content);
    fs::File copy;
    if (!files_.createNew(file.backup, access, copy)) return writeProblem(file.role, systemDetail(file.role, errno));
    bool written = false;
    try {
        written = files_.write(copy, content.data(), content.size()) && files_.flush(copy);
    } catch (...) {
        files_.remove(file.backup);
        throw;
    }
    OPENSSL_cleanse(content.data(), content.size());
    if (written && copy.close()) return kSucceeded;
    Problem problem = writeProblem(file.role, systemDetail(file.role, errno));
    files_.remove(file.backup);
    return problem;
}

// The whole of an old file, which the commit keeps (its bytes, or its
// size and SHA-256).
Status OutputPair::readOld(Member& file, const std::string& name, std::string& content) {
    fs::File old;
    if (!files_.openForReading(name, old)) return writeProblem(file.role, systemDetail(file.role, errno));
    if (files_.read(old, content, kOldContentLimit)) return kSucceeded;
    if (errno == EFBIG)
        return writeProblem(file.role, reasonDetail(file.role, "it is too large to be kept while it is replaced"));
    return writeProblem(file.role, systemDetail(file.role, errno));
}

Status OutputPair::keepOldContent(Member& file) {
    if (Status problem = readOld(file, file.target.path, file.oldContent)) return problem;
    if (!files_.absoluteName(file.target.folder, file.absoluteFolder))
        return writeProblem(file.role, systemDetail(file.role, errno));
    file.old = contentOf(file.oldContent);
    return kSucceeded;
}

CommitRecord OutputPair::commitRecord(CommitRecord::State state) const {
    CommitRecord record;
    record.state = state;
    record.pairId = pairId_;
    record.primaryFolder = folders_.empty() ? std::string() : folders_.front().lock->absoluteFolder();
    if (state == CommitRecord::State::kStaged) return record;
    for (const Member& file : members_) {
        if (file.stream()) continue;
        CommitRecord::Part part;
        part.role = roleName(file.role);
        part.folder = file.replaces ? file.lock->absoluteFolder() : file.absoluteFolder;
        part.last = path::splitName(file.target.path).last;
        part.renamed = file.replaces;
        part.old = file.old;
        part.made = file.made;
        if (!file.replaces) {
            part.oldContent = file.oldContent;
            part.newContent = std::string(file.pending.view());
        }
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
            std::string content;
            Status problem = readOld(file, file.backup, content);
            if (!problem) file.old = contentOf(content);
            OPENSSL_cleanse(content.data(), content.size());
            if (problem) return problem;
        } else if (const int error = errno; !errorMeansNoLink(error)) {
            return writeProblem(file.role, systemDetail(file.role, error));
        } else if (Status problem = copyOldFile(file)) {
            return problem;
        }
    }
    committed_ = commitRecord(CommitRecord::State::kCommitted);
    std::vector<std::string> folders;
    for (const Member& file : members_) {
        if (file.stream()) continue;
        folders.push_back(file.replaces ? file.lock->folder() : file.target.folder);
    }
    settlement_ = settlementOf(committed_, folders);
    settlement_.pause = "between-renames";
    // Secondary folders' journals first: until the primary's goes, a
    // settlement can start again.
    for (std::size_t i = folders_.size(); i-- > 0;) settlement_.journals.push_back(folders_[i].journal.name());
    std::size_t part = 0;
    for (Member& file : members_) {
        file.placeFailure = FileFailure(writeFailureOf(file.role), file.name);
        if (!file.stream()) settlement_.parts[part++].failed = FileFailure(writeFailureOf(file.role), file.name);
    }
    if (folders_.empty()) return kSucceeded;  // nothing staged: the files written in place alone

    const auto onCertificate = [&] {
        return FileFailure(writeFailureOf(Role::kCertificate), nameOf(Role::kCertificate));
    };
    // The primary's record is written last, and waited for last: it is the
    // commit point.
    for (std::size_t i = folders_.size(); i-- > 0;) {
        CommitRecord mine = committed_;
        mine.here = folders_[i].lock->absoluteFolder();
        const std::string text = formatCommitRecord(mine);
        for (CommitRecord::Part& kept : mine.parts) {
            OPENSSL_cleanse(kept.oldContent.data(), kept.oldContent.size());
            OPENSSL_cleanse(kept.newContent.data(), kept.newContent.size());
        }
        if (Status problem = folders_[i].journal.appendCommitted(text, onCertificate())) return problem;
        folders_[i].journal.startFlush();
    }
    // Closed once flushed: a late write error shows in the close, and
    // Windows moves nothing over a file that is still open.
    for (Member& file : members_) {
        if (file.replaces && (!files_.flush(file.file) || !file.file.close()))
            return writeProblem(file.role, systemDetail(file.role, errno));
    }
    for (std::size_t i = folders_.size(); i-- > 0;) {
        if (Status problem = folders_[i].journal.flush(onCertificate())) return problem;
    }
    return kSucceeded;
}

// A device, FIFO or descriptor: what it delivers cannot be taken back.
Status OutputPair::writeStream(Member& file) {
    const std::string_view content = file.pending.view();
    if (!files_.write(file.file, content.data(), content.size()) || !files_.flush(file.file) || !file.file.close())
        return file.placeFailure.with(errno);
    return kSucceeded;
}

// Steps c and d; allocates nothing, failing included.
Status OutputPair::putInPlace() {
    for (Member& file : members_) {
        if (file.inPlaceRegular()) file.file.close();  // written again by name, never through a link
    }
    for (OutputFolder& folder : folders_) folder.journal.keep();  // from here on only a settlement removes it
    if (Status problem = placeParts(files_, settlement_, Direction::kForward)) return problem;
    for (Member& file : members_) {
        if (!file.stream()) continue;
        if (Status problem = writeStream(file)) return problem;
    }
    return kSucceeded;
}

// Step e. A backup that cannot be removed now is removed by the next run's
// settlement, which finds the journal still there.
void OutputPair::clearCommit() {
    for (Member& file : members_) forgetPendingFile(file.staged);
    finishSettlement(files_, settlement_);
}

void OutputPair::undo() {
    if (placeParts(files_, settlement_, Direction::kBack) || finishSettlement(files_, settlement_)) {
        leaveForRecovery();  // the journal and its files stay: the next run settles them
        return;
    }
    for (Member& file : members_) forgetPendingFile(file.staged);
    state_ = State::kAbandoned;
}

// Call inside a hold. Before the commit point: no target was touched.
void OutputPair::discard() {
    bool settled = true;
    for (Member& file : members_) {
        file.file.close();
        if (!file.replaces) continue;
        settled = (files_.remove(file.staged) || errno == ENOENT) && settled;
        forgetPendingFile(file.staged);
        settled = (files_.remove(file.backup) || errno == ENOENT) && settled;
    }
    // Secondary folders' journals first: until the primary's goes, a
    // settlement can start again. Kept, for the next run to settle, when
    // the pair's files are not all gone, or when one of them cannot be
    // removed.
    for (std::size_t i = folders_.size(); i-- > 0;) {
        if (!settled || !folders_[i].journal.remove()) {
            settled = false;
            folders_[i].journal.keep();
        }
    }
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
        // The journals stay: the next run removes what is left.
    }
    state_ = State::kCommitted;
    return kSucceeded;
}

void OutputPair::leaveForRecovery() {
    for (OutputFolder& folder : folders_) folder.journal.keep();
    for (Member& file : members_) forgetPendingFile(file.staged);
    state_ = State::kLeftForRecovery;
}

}  // namespace kelvo
