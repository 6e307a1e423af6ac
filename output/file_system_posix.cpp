/*
 * Carries out file operations on POSIX systems: looking names up, creating, writing and locking
 * files, and moving a finished file over an old one. The functions that open something hand the
 * descriptor to a File through adopt, and the later steps take it back out through fd. Failure is
 * a false return with the reason left in errno, which callers here also read: lockFolder tells a
 * busy lock from a real error that way. A replacement is durable only if flushToDisk ran on the
 * new file before replace, which itself syncs just the folder.
 */
#include "output/file_system.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kelvo::fs {

namespace {

int fd(const File& file) { return static_cast<int>(file.handle()); }

FileKind kindOf(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return FileKind::kRegular;
        case S_IFDIR: return FileKind::kDirectory;
        default: return FileKind::kOther;
    }
}

// Makes a rename in the folder last through a crash. It returns nothing because the rename has
// already happened by then and cannot be reported as failed.
void syncFolderOf(const std::string& name) {
    std::string folder, last;
    splitName(name, folder, last);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return;
    ::fsync(folderFd);
    ::close(folderFd);
}

}  // namespace

bool File::close() {
    if (handle_ == kClosed) return true;
    const int result = ::close(static_cast<int>(handle_));
    // Cleared even when close fails: the number may already belong to another file, so a second
    // close must not reach it.
    handle_ = kClosed;
    return result == 0;
}

// True means the question was answered, not that the name exists: a missing name also gives true,
// with status left at its defaults. For a link, the second stat overwrites info, so everything but
// isLink describes the target.
bool statusOf(const std::string& name, FileStatus& status) {
    status = FileStatus{};
    struct stat info;
    if (::lstat(name.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        return false;
    }
    status.isLink = S_ISLNK(info.st_mode);
    if (status.isLink && ::stat(name.c_str(), &info) != 0) {
        // A dangling link: what it names does not exist yet.
        if (errno == ENOENT) return true;
        return false;
    }
    status.kind = kindOf(info.st_mode);
    status.volume = static_cast<std::uint64_t>(info.st_dev);
    status.fileNumber = static_cast<std::uint64_t>(info.st_ino);
    status.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
    status.owner = info.st_uid;
    status.group = info.st_gid;
    return true;
}

bool readLink(const std::string& name, std::string& target) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(name.c_str(), buffer.data(), buffer.size());
        if (length < 0) return false;
        // readlink cuts a long target short without an error, so a completely filled buffer counts
        // as too small. A 256-byte target fills the first buffer, which doubles to 512, and the
        // next pass returns 256 and is accepted.
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            target = std::move(buffer);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool isAbsolute(const std::string& name) { return !name.empty() && name[0] == '/'; }

// "a/b" gives "a" and "b", "/b" gives "/" and "b", and a bare "b" gives "." and "b". joinName
// reverses this, dropping the "." again.
void splitName(const std::string& name, std::string& folder, std::string& last) {
    const size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) {
        folder = ".";
        last = name;
    } else {
        folder = slash == 0 ? "/" : name.substr(0, slash);
        last = name.substr(slash + 1);
    }
}

std::string joinName(const std::string& folder, const std::string& last) {
    if (folder.empty() || folder == ".") return last;
    return folder.back() == '/' ? folder + last : folder + "/" + last;
}

// O_EXCL makes an existing name fail, even a dangling link, so success means this call made the
// file. With a umask of 022, 0666 becomes 0644.
bool createNew(const std::string& name, bool ownerOnly, File& file) {
    // The user's umask applies to a shared file, as to any file a program creates.
    const int result = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              ownerOnly ? 0600 : 0666);
    if (result < 0) return false;
    file.adopt(result);
    return true;
}

bool openForWriting(const std::string& name, File& file) {
    // O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of waiting
    // for ever; writes then block again as a plain write would.
    const int result = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (result < 0) return false;
    file.adopt(result);
    // The descriptor is already adopted, so a false return from here on leaves file open.
    const int flags = ::fcntl(result, F_GETFL);
    if (flags < 0 || ::fcntl(result, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    return true;
}

bool writeAll(const File& file, const void* data, std::size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd(file), next, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data; the loop goes on from the first byte not yet
        // written.
        next += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The write position does not move, so this belongs before the first write: after 10 bytes
// written, the next write would still land at offset 10, behind a gap of zeros.
bool truncateToZero(const File& file) { return ::ftruncate(fd(file), 0) == 0; }

bool flushToDisk(const File& file) {
    if (::fsync(fd(file)) == 0) return true;
    // Devices and pipes cannot be synced; there is nothing to keep for them.
    return errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

bool makeOwnerOnly(const File& file) {
    struct stat info;
    if (::fstat(fd(file), &info) != 0) return false;
    if ((info.st_mode & 077) == 0) return true;
    // Drops only the group and other bits: 0644 becomes 0600.
    return ::fchmod(fd(file), info.st_mode & 07700) == 0;
}

bool isOwnerOnly(const FileStatus& status) { return (status.mode & 077) == 0; }

bool copyAccess(const File& file, const std::string& /*replacedName*/, const FileStatus& replaced) {
    // Owner and group first: changing them clears the set-id bits again.
    if (::geteuid() == 0 && ::fchown(fd(file), replaced.owner, replaced.group) != 0) return false;
    return ::fchmod(fd(file), replaced.mode & 0777) == 0;
}

// The lock belongs to the open file, not the name, and ends when its last descriptor closes. If
// another holder has it, errno is EWOULDBLOCK.
bool tryLock(const File& file) {
    while (::flock(fd(file), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// In a sticky folder only root, the file's owner or the folder's owner may rename over a file. If
// the folder cannot be examined the answer is true, leaving the error to the replacement itself.
bool mayReplace(const std::string& folder, const FileStatus& target) {
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || (info.st_mode & S_ISVTX) == 0) return true;
    const uid_t user = ::geteuid();
    return user == 0 || user == target.owner || user == info.st_uid;
}

bool openFolder(const std::string& folder, File& file) {
    const int result = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (result < 0) return false;
    file.adopt(result);
    return true;
}

bool lockFolder(const File& folder, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (tryLock(folder)) return true;
        if (errno != EWOULDBLOCK) return false;
        // Checked after a try, so a zero limit still makes one attempt. With a limit of 50 ms the
        // tries fall at about 0, 20, 40 and 60 ms, and the last gives up.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool replace(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    syncFolderOf(to);
    return true;
}

bool linkTo(const std::string& existing, const std::string& newName) {
    return ::link(existing.c_str(), newName.c_str()) == 0;
}

bool removeName(const std::string& name) { return ::unlink(name.c_str()) == 0; }

bool openLeftover(const std::string& name, File& file) {
    const int result = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (result < 0) return false;
    file.adopt(result);
    struct stat info;
    // Examines the opened descriptor rather than the name, which could meanwhile point to another
    // file.
    if (::fstat(result, &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool sameLastName(const std::string& first, const std::string& second) { return first == second; }

bool listFolder(const std::string& folder, std::vector<std::string>& names) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return false;
    // readdir returns null both at the end and on an error; only errno tells them apart. It is
    // saved below because closedir may change it.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    const int error = errno;
    ::closedir(directory);
    errno = error;
    return error == 0;
}

std::uint64_t randomNameBits() {
    std::uint64_t bits = 0;
    const int source = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (source >= 0) {
        // A short read counts as no random bits at all, leaving the process number and clock to
        // form the value.
        if (::read(source, &bits, sizeof bits) != static_cast<ssize_t>(sizeof bits)) bits = 0;
        ::close(source);
    }
    // Without the device the process number and clock still tell runs apart;
    // O_EXCL catches the rare repeat.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return bits ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(now);
}

}  // namespace kelvo::fs
