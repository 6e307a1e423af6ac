#include "tests/support/scripted_file_system.h"

#include "fs/path_names.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kelvo::test {

namespace {

// A second handle of the same open file, and dropping a file's content
// through one: what a power cut does to data that never reached the disk.
bool duplicateHandle(const kelvo::fs::File& file, kelvo::fs::File& copy) {
#ifdef _WIN32
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(file.handle()), GetCurrentProcess(),
                         &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    copy.adopt(reinterpret_cast<std::intptr_t>(duplicate));
#else
    const int duplicate = ::fcntl(static_cast<int>(file.handle()), F_DUPFD_CLOEXEC, 3);
    if (duplicate < 0) return false;
    copy.adopt(duplicate);
#endif
    return true;
}

std::int64_t sizeOf(const kelvo::fs::File& file) {
#ifdef _WIN32
    LARGE_INTEGER size{};
    return GetFileSizeEx(reinterpret_cast<HANDLE>(file.handle()), &size) ? size.QuadPart : 0;
#else
    const off_t size = ::lseek(static_cast<int>(file.handle()), 0, SEEK_END);
    return size < 0 ? 0 : size;
#endif
}

// Cuts the file back to what its last flush made durable: the model of a
// file that is only ever appended to (a journal) or written once.
void dropContent(const kelvo::fs::File& file, std::int64_t durable) {
#ifdef _WIN32
    LARGE_INTEGER end{};
    end.QuadPart = durable;
    const HANDLE handle = reinterpret_cast<HANDLE>(file.handle());
    SetFilePointerEx(handle, end, nullptr, FILE_BEGIN);
    SetEndOfFile(handle);
#else
    (void)!::ftruncate(static_cast<int>(file.handle()), durable);
#endif
}

}  // namespace

ScriptedFileSystem::~ScriptedFileSystem() = default;

bool ScriptedFileSystem::refused(const std::string& name) const {
    if (refusedFolder_.empty() || path::splitName(name).folder != refusedFolder_) return false;
    errno = EACCES;
    return true;
}

template <typename Call>
bool ScriptedFileSystem::step(const char* name, Call&& call) {
    callNames_.push_back(name);
    if (dead_) {
        errno = EIO;
        return false;
    }
    if (calls() == faultCall_) {
        switch (fault_) {
            case Fault::kFail: errno = error_; return false;
            case Fault::kCrashBefore:
                crash();
                errno = EIO;
                return false;
            case Fault::kCrashAfter:
                call();
                crash();
                errno = EIO;
                return false;
            case Fault::kNone: break;
        }
    }
    return call();
}

void ScriptedFileSystem::crash() {
    for (auto& [identity, file] : written_)
        if (file.dirty) dropContent(file.handle, file.durable);
    // The process is gone: so are its handles, and the locks they held.
    written_.clear();
    dead_ = true;
}

void ScriptedFileSystem::noteContent(const kelvo::fs::File& file, bool flushed) {
    kelvo::fs::FileStatus status;
    if (!real_.statusOf(file, status) || status.kind != kelvo::fs::FileKind::kRegular) return;
    Written& entry = written_[status.identity];
    if (!entry.handle.isOpen() && !duplicateHandle(file, entry.handle)) return;
    entry.dirty = !flushed;
    if (flushed) entry.durable = sizeOf(entry.handle);
}

bool ScriptedFileSystem::status(const std::string& name, kelvo::fs::FileStatus& status) {
    return step("status", [&] { return real_.status(name, status); });
}
bool ScriptedFileSystem::statusOf(const kelvo::fs::File& file, kelvo::fs::FileStatus& status) {
    return step("statusOf", [&] { return real_.statusOf(file, status); });
}
bool ScriptedFileSystem::readLink(const std::string& name, std::string& target) {
    return step("readLink", [&] { return real_.readLink(name, target); });
}
bool ScriptedFileSystem::absoluteName(const std::string& folder, std::string& absolute) {
    return step("absoluteName", [&] { return real_.absoluteName(folder, absolute); });
}
bool ScriptedFileSystem::createNew(const std::string& name, kelvo::fs::Access access, kelvo::fs::File& file) {
    return step("createNew", [&] { return !refused(name) && real_.createNew(name, access, file); });
}
bool ScriptedFileSystem::openForWriting(const std::string& name, kelvo::fs::File& file) {
    return step("openForWriting", [&] { return real_.openForWriting(name, file); });
}
bool ScriptedFileSystem::holdFolder(const std::string& folder, const std::string& absolute,
                                    const kelvo::fs::FileIdentity& identity) {
    bool held = false;
    const bool reported = step("holdFolder", [&] { return held = real_.holdFolder(folder, absolute, identity); });
    // A hold the run was told failed is never released by it: the process
    // that "crashed" keeps nothing open.
    if (held && !reported) real_.releaseFolder(folder);
    return reported;
}
bool ScriptedFileSystem::openRegularForWriting(const std::string& name, kelvo::fs::File& file) {
    return step("openRegularForWriting", [&] { return real_.openRegularForWriting(name, file); });
}
bool ScriptedFileSystem::openForReading(const std::string& name, kelvo::fs::File& file) {
    return step("openForReading", [&] { return real_.openForReading(name, file); });
}
bool ScriptedFileSystem::duplicate(int descriptor, kelvo::fs::File& file) {
    return step("duplicate", [&] { return real_.duplicate(descriptor, file); });
}
bool ScriptedFileSystem::read(const kelvo::fs::File& file, std::string& content, std::size_t limit) {
    return step("read", [&] { return real_.read(file, content, limit); });
}
bool ScriptedFileSystem::write(const kelvo::fs::File& file, const void* data, std::size_t size) {
    return step("write", [&] {
        const bool written = real_.write(file, data, size);
        noteContent(file, false);
        return written;
    });
}
bool ScriptedFileSystem::truncate(const kelvo::fs::File& file) {
    return step("truncate", [&] {
        const bool truncated = real_.truncate(file);
        noteContent(file, false);
        return truncated;
    });
}
// Flushes are what the power-cut model keeps track of; the real disk need
// not wait for them (thousands of runs make a table).
void ScriptedFileSystem::startFlush(const kelvo::fs::File&) {
    step("startFlush", [] { return true; });
}
bool ScriptedFileSystem::flush(const kelvo::fs::File& file) {
    return step("flush", [&] {
        noteContent(file, true);
        return true;
    });
}
bool ScriptedFileSystem::flushFolder(const std::string&) {
    return step("flushFolder", [] { return true; });
}
bool ScriptedFileSystem::copyAccess(const kelvo::fs::File& file, kelvo::fs::Access access, const std::string& replacedName,
                                    const GivenAccess& given) {
    return step("copyAccess", [&] { return real_.copyAccess(file, access, replacedName, given); });
}
bool ScriptedFileSystem::makeOwnerOnly(const kelvo::fs::File& file) {
    return step("makeOwnerOnly", [&] { return real_.makeOwnerOnly(file); });
}
// A question about rights rather than a call that can fail: not scripted.
bool ScriptedFileSystem::rename(const std::string& from, const std::string& to) {
    return step("rename", [&] {
        // The file replaced at to loses its name; our handle of it would
        // make the move fail on Windows, which refuses to replace an open
        // file (a run has no such handle). Kept if the move fails after all.
        kelvo::fs::FileStatus replaced;
        const bool tracked = real_.status(to, replaced) && written_.count(replaced.identity) != 0;
        const bool dirty = tracked && written_[replaced.identity].dirty;
        if (tracked) written_.erase(replaced.identity);
        if (real_.rename(from, to)) return true;
        const int error = errno;
        kelvo::fs::File again;
        if (tracked && real_.openForWriting(to, again)) written_[replaced.identity] = {std::move(again), dirty};
        errno = error;
        return false;
    });
}
bool ScriptedFileSystem::link(const std::string& existing, const std::string& newName) {
    return step("link", [&] {
        if (!refuseLinks_) return real_.link(existing, newName);
        errno = EPERM;  // as Linux reports it on vfat
        return false;
    });
}
bool ScriptedFileSystem::remove(const std::string& name) {
    return step("remove", [&] {
        // Our handle of it would keep the name in its folder until it closes
        // (Windows); what a removed file held is no crash's concern.
        kelvo::fs::FileStatus status;
        if (real_.status(name, status)) written_.erase(status.identity);
        return real_.remove(name);
    });
}
bool ScriptedFileSystem::openLockFile(const std::string& name, kelvo::fs::File& file) {
    return step("openLockFile", [&] { return !refused(name) && real_.openLockFile(name, file); });
}
bool ScriptedFileSystem::tryLock(const kelvo::fs::File& file) {
    return step("tryLock", [&] { return real_.tryLock(file); });
}
bool ScriptedFileSystem::listFolder(const std::string& folder, std::vector<std::string>& names) {
    return step("listFolder", [&] { return real_.listFolder(folder, names); });
}

}  // namespace kelvo::test
