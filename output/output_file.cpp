#include "output/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace kelvo {

namespace {

// Temporary names have a fixed length, so that any name the file system
// accepts for a target works, and a form of their own, so that a later run
// can tell a dead run's leftovers from everything else in the folder.
constexpr const char* kTemporaryPrefix = ".kelvo_certificates-";
constexpr const char* kTemporarySuffix = ".tmp";
constexpr size_t kTemporaryDigits = 16;

// Symbolic links followed before a name counts as a loop, as the system does.
constexpr int kLinkLimit = 40;

// The interruption handler runs on another thread (or, on Windows, the
// console's); it and every change to the set of temporary files take this.
std::mutex& temporariesMutex() {
    static std::mutex mutex;
    return mutex;
}

// The temporary files of this process that are not yet in place. Only
// touched with temporariesMutex held.
std::vector<std::string>& liveTemporaries() {
    static std::vector<std::string> names;
    return names;
}

// The folder locks this process holds: kept to its end, so that a folder
// that holds both files is locked once.
struct HeldFolderLock {
    std::uint64_t volume;
    std::uint64_t fileNumber;
    fs::File folder;
};
std::vector<HeldFolderLock>& heldFolderLocks() {
    static std::vector<HeldFolderLock> locks;
    return locks;
}

std::string temporaryName(const std::string& folder) {
    static const char kHex[] = "0123456789abcdef";
    std::uint64_t bits = fs::randomNameBits();
    std::string last = kTemporaryPrefix;
    for (size_t i = 0; i < kTemporaryDigits; ++i, bits >>= 4) last += kHex[bits & 0xf];
    last += kTemporarySuffix;
    return fs::joinName(folder, last);
}

void forgetTemporary(const std::string& name) {
    auto& names = liveTemporaries();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

bool errnoMeansNoCreate(int error) { return error == EACCES || error == EPERM; }

// Removes the temporary files in folder that no live run holds: each run
// keeps a lock on its own until the file is in place or removed.
void removeLeftovers(const std::string& folder) {
    std::vector<std::string> names;
    if (!fs::listFolder(folder, names)) return;
    for (const std::string& last : names) {
        if (!isTemporaryName(last)) continue;
        const std::string name = fs::joinName(folder, last);
        fs::File leftover;
        if (!fs::openLeftover(name, leftover) || !fs::tryLock(leftover)) continue;
        leftover.close();
        fs::removeName(name);
    }
}

}  // namespace

bool isTemporaryName(const std::string& last) {
    const std::string prefix = kTemporaryPrefix;
    const std::string suffix = kTemporarySuffix;
    if (last.size() != prefix.size() + kTemporaryDigits + suffix.size()) return false;
    if (last.compare(0, prefix.size(), prefix) != 0) return false;
    if (last.compare(last.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    return std::all_of(last.begin() + static_cast<long>(prefix.size()),
                       last.end() - static_cast<long>(suffix.size()),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

InterruptionHold::InterruptionHold() { temporariesMutex().lock(); }
InterruptionHold::~InterruptionHold() { temporariesMutex().unlock(); }

void discardTemporaryFiles() {
    // Never unlocked: the process ends right after this.
    temporariesMutex().lock();
    for (const std::string& name : liveTemporaries()) fs::removeName(name);
}

bool resolveOutputTarget(const std::string& name, OutputTarget& target) {
    target = OutputTarget{};
    target.name = name;
    if (name.empty()) {
        errno = ENOENT;  // as the system's open reports it
        return false;
    }
    fs::FileStatus asSystemSees;
    if (!fs::statusOf(name, asSystemSees)) return false;

    std::string path = name;
    fs::FileStatus status = asSystemSees;
    for (int hops = 0; status.isLink; ++hops) {
        if (hops == kLinkLimit) {
            errno = ELOOP;
            return false;
        }
        std::string link;
        if (!fs::readLink(path, link)) return false;
        if (!fs::isAbsolute(link)) {
            std::string folder, last;
            fs::splitName(path, folder, last);
            link = fs::joinName(folder, link);
        }
        path = std::move(link);
        if (!fs::statusOf(path, status)) return false;
    }
    std::string last;
    fs::splitName(path, target.folder, last);
    target.path = path;
    target.status = status;

    // A device or FIFO, and a link that only the system can follow (one of
    // the per-process names of an open file), are written through the name.
    const bool systemFollowsElsewhere =
        asSystemSees.kind != fs::FileKind::kMissing &&
        (asSystemSees.volume != status.volume || asSystemSees.fileNumber != status.fileNumber);
    if (asSystemSees.kind == fs::FileKind::kOther || systemFollowsElsewhere) {
        target.inPlace = true;
        target.path = name;
        target.status = asSystemSees;
    }
    return true;
}

bool sameOutputFile(const OutputTarget& first, const OutputTarget& second) {
    const bool firstExists = first.status.kind != fs::FileKind::kMissing;
    const bool secondExists = second.status.kind != fs::FileKind::kMissing;
    if (firstExists || secondExists) {
        return firstExists && secondExists && first.status.volume == second.status.volume &&
               first.status.fileNumber == second.status.fileNumber;
    }
    std::string firstFolder, firstLast, secondFolder, secondLast;
    fs::splitName(first.path, firstFolder, firstLast);
    fs::splitName(second.path, secondFolder, secondLast);
    if (!fs::sameLastName(firstLast, secondLast)) return false;
    fs::FileStatus firstFolderStatus, secondFolderStatus;
    if (!fs::statusOf(firstFolder, firstFolderStatus) || !fs::statusOf(secondFolder, secondFolderStatus) ||
        firstFolderStatus.kind == fs::FileKind::kMissing)
        return firstFolder == secondFolder;
    return firstFolderStatus.volume == secondFolderStatus.volume &&
           firstFolderStatus.fileNumber == secondFolderStatus.fileNumber;
}

bool lockOutputFolders(const OutputTarget& first, const OutputTarget& second,
                       std::chrono::milliseconds limit, std::string& busyName) {
    struct Wanted {
        const OutputTarget* target;
        fs::FileStatus folder;
    };
    std::vector<Wanted> wanted;
    for (const OutputTarget* target : {&first, &second}) {
        if (target->inPlace) continue;  // nothing is created beside a device
        Wanted entry{target, {}};
        if (!fs::statusOf(target->folder, entry.folder) || entry.folder.kind != fs::FileKind::kDirectory)
            continue;  // the file's stage reports the missing folder
        const bool duplicate = std::any_of(wanted.begin(), wanted.end(), [&](const Wanted& other) {
            return other.folder.volume == entry.folder.volume &&
                   other.folder.fileNumber == entry.folder.fileNumber;
        });
        if (!duplicate) wanted.push_back(entry);
    }
    // One order for every run, so that two runs never hold one folder each
    // while they wait for the other's.
    std::sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) {
        return std::pair(a.folder.volume, a.folder.fileNumber) < std::pair(b.folder.volume, b.folder.fileNumber);
    });
    for (const Wanted& entry : wanted) {
        auto& held = heldFolderLocks();
        if (std::any_of(held.begin(), held.end(), [&](const HeldFolderLock& lock) {
                return lock.volume == entry.folder.volume && lock.fileNumber == entry.folder.fileNumber;
            }))
            continue;
        fs::File folder;
        // A folder that cannot be opened or locked (no read access, a file
        // system without locks) is written without the lock, as before.
        if (!fs::openFolder(entry.target->folder, folder)) continue;
        if (!fs::lockFolder(folder, limit)) {
            if (errno != EWOULDBLOCK) continue;
            busyName = entry.target->name;
            return false;
        }
        held.push_back({entry.folder.volume, entry.folder.fileNumber, std::move(folder)});
        removeLeftovers(entry.target->folder);
    }
    return true;
}

OutputFile::~OutputFile() {
    if (!temporary_.empty() && !committed_) {
        InterruptionHold hold;
        file_.close();
        fs::removeName(temporary_);
        forgetTemporary(temporary_);
    }
}

bool OutputFile::prepare(const OutputTarget& target, FileAccess access, std::string& reason) {
    target_ = target;
    const bool ownerOnly = access == FileAccess::kOwnerOnly;
    if (target.inPlace) return fs::openForWriting(target.path, file_);
    if (target.status.kind == fs::FileKind::kDirectory) {
        errno = EISDIR;
        return false;
    }

    fs::File existing;
    if (target.status.kind == fs::FileKind::kRegular && !fs::openForWriting(target.path, existing))
        return false;  // a file the user may not write stays as it is

    const bool replaceable = !existing.isOpen() || fs::mayReplace(target.folder, target.status);
    for (int attempt = 0; replaceable && attempt < 16; ++attempt) {
        const std::string name = temporaryName(target.folder);
        InterruptionHold hold;
        if (fs::createNew(name, ownerOnly, file_)) {
            temporary_ = name;
            liveTemporaries().push_back(name);
            break;
        }
        if (errno != EEXIST) break;
    }
    if (temporary_.empty()) {
        // A folder where no file can be created, or the file cannot be
        // replaced, holding a file the user may write: written in place, as
        // a plain write would.
        if (!existing.isOpen() || (replaceable && !errnoMeansNoCreate(errno))) return false;
        target_.inPlace = true;
        file_ = std::move(existing);
        if (ownerOnly && !fs::isOwnerOnly(target.status) && !fs::makeOwnerOnly(file_)) {
            reason = "it cannot be made readable by its owner alone";
            return false;
        }
        return true;
    }
    // Marks the file as this live run's for a run that cleans the folder.
    fs::tryLock(file_);
    if (target.status.kind == fs::FileKind::kRegular) {
        fs::FileStatus wanted = target.status;
        if (ownerOnly) wanted.mode = 0600;
        if (!fs::copyAccess(file_, target.path, wanted)) return false;
    }
    return true;
}

bool OutputFile::write(std::string_view content) {
    if (target_.inPlace) {
        pending_ = content;
        return true;
    }
    return fs::writeAll(file_, content.data(), content.size()) && fs::flushToDisk(file_);
}

bool OutputFile::writeInPlace() {
    if (target_.status.kind == fs::FileKind::kRegular && !fs::truncateToZero(file_)) return false;
    if (!fs::writeAll(file_, pending_.data(), pending_.size()) || !fs::flushToDisk(file_)) return false;
    committed_ = true;
    return file_.close();
}

bool commitOutputPair(OutputFile& first, OutputFile& second, const OutputFile*& failed) {
    // Written in place first: such a write can fail halfway (a reader that
    // went away) and cannot be undone, a move can.
    for (OutputFile* file : {&first, &second}) {
        if (file->target_.inPlace && !file->writeInPlace()) {
            failed = file;
            return false;
        }
    }
    std::vector<OutputFile*> staged;
    for (OutputFile* file : {&first, &second})
        if (!file->target_.inPlace) staged.push_back(file);

    InterruptionHold hold;
    // The file replaced first keeps a second name until the other one is in
    // place, so that it can come back if that fails.
    std::string previous;
    bool hadPrevious = false;
    if (staged.size() == 2) {
        const std::string& path = staged[0]->target_.path;
        previous = temporaryName(staged[0]->target_.folder);
        hadPrevious = fs::linkTo(path, previous);
        if (!hadPrevious) previous.clear();
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        OutputFile& file = *staged[i];
        if (fs::replace(file.temporary_, file.target_.path)) {
            file.committed_ = true;
            // Closed now: Windows moves nothing over a file that is open, so
            // the earlier file could not come back over this one.
            file.file_.close();
            continue;
        }
        const int error = errno;
        if (i == 1) {
            OutputFile& done = *staged[0];
            const bool undone = hadPrevious ? fs::replace(previous, done.target_.path)
                                            : done.target_.status.kind == fs::FileKind::kMissing &&
                                                  fs::removeName(done.target_.path);
            if (undone) {
                previous.clear();
                done.committed_ = false;
                forgetTemporary(done.temporary_);
                done.temporary_.clear();
            }
        }
        if (!previous.empty()) fs::removeName(previous);
        failed = &file;
        errno = error;
        return false;
    }
    if (!previous.empty()) fs::removeName(previous);
    for (OutputFile* file : staged) {
        forgetTemporary(file->temporary_);
        file->file_.close();
    }
    return true;
}

}  // namespace kelvo
