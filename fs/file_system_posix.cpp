#include "fs/file_system.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>  // explicit_bzero
#include <map>
#include <string_view>

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "fs/path_names.h"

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

void fill(const struct stat& info, FileStatus& status) {
    status.kind = kindOf(info.st_mode);
    status.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    status.mode = static_cast<std::uint32_t>(info.st_mode & 07777);
    status.owner = info.st_uid;
    status.group = info.st_gid;
    status.links = static_cast<std::uint64_t>(info.st_nlink);
    status.ownedByUser = info.st_uid == ::geteuid();
}

bool adopt(int result, File& file) {
    if (result < 0) return false;
    file.adopt(result);
    return true;
}

class PosixFileSystem final : public FileSystem {
public:
    ~PosixFileSystem() override {
        for (const auto& [folder, held] : held_) ::close(held.descriptor);
    }

    bool holdFolder(const std::string& folder, const std::string& absolute, const FileIdentity& identity) override {
        if (const auto held = held_.find(folder); held != held_.end() && held->second.identity == identity) {
            ++held->second.holders;
            return true;
        }
        int descriptor = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A folder the user may write and search but not read: a handle
        // for reaching names in it (which cannot sync it; see flushFolder).
#ifdef O_PATH
        if (descriptor < 0 && errno == EACCES)
            descriptor = ::open(absolute.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
#endif
        if (descriptor < 0) return false;
        struct stat info;
        FileStatus opened;
        if (::fstat(descriptor, &info) == 0) fill(info, opened);
        if (opened.kind != FileKind::kDirectory || opened.identity != identity) {
            ::close(descriptor);
            errno = ESTALE;
            return false;
        }
        if (const auto held = held_.find(folder); held != held_.end()) ::close(held->second.descriptor);
        held_[folder] = {descriptor, identity, 1};
        return true;
    }

    void releaseFolder(const std::string& folder) override {
        const auto held = held_.find(folder);
        if (held == held_.end() || --held->second.holders > 0) return;
        ::close(held->second.descriptor);
        held_.erase(held);
    }

    bool status(const std::string& name, FileStatus& status) override {
        status = FileStatus{};
        struct stat info;
        const At file = at(name);
        if (::fstatat(file.folder, file.last(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
        status.isLink = S_ISLNK(info.st_mode);
        if (status.isLink && ::fstatat(file.folder, file.last(), &info, 0) != 0) {
            // A dangling link: what it names does not exist yet.
            return errno == ENOENT;
        }
        fill(info, status);
        return true;
    }

    bool statusOf(const File& file, FileStatus& status) override {
        status = FileStatus{};
        struct stat info;
        if (::fstat(fd(file), &info) != 0) return false;
        fill(info, status);
        return true;
    }

    bool readLink(const std::string& name, std::string& target) override {
        std::string buffer(256, '\0');
        for (;;) {
            const At link = at(name);
            const ssize_t length = ::readlinkat(link.folder, link.last(), buffer.data(), buffer.size());
            if (length < 0) return false;
            if (static_cast<size_t>(length) < buffer.size()) {
                buffer.resize(static_cast<size_t>(length));
                target = std::move(buffer);
                return true;
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    bool absoluteName(const std::string& folder, std::string& absolute) override {
        char* resolved = ::realpath(folder.c_str(), nullptr);
        if (resolved == nullptr) return false;
        absolute = resolved;
        std::free(resolved);
        return true;
    }

    bool createNew(const std::string& name, Access access, File& file) override {
        // The user's umask applies to a shared file, as to any file a program creates.
        const At created = at(name);
        return adopt(::openat(created.folder, created.last(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              access == Access::kOwnerOnly ? 0600 : 0666),
                     file);
    }

    bool openForWriting(const std::string& name, File& file) override {
        // O_NONBLOCK: a FIFO without a reader fails with ENXIO instead of
        // waiting for ever; writes then block again as a plain write would.
        const At opened = at(name);
        if (!adopt(::openat(opened.folder, opened.last(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC), file))
            return false;
        const int flags = ::fcntl(fd(file), F_GETFL);
        return flags >= 0 && ::fcntl(fd(file), F_SETFL, flags & ~O_NONBLOCK) == 0;
    }

    bool openRegularForWriting(const std::string& name, File& file) override {
        const At opened = at(name);
        if (!adopt(::openat(opened.folder, opened.last(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC),
                   file))
            return false;
        struct stat info;
        if (::fstat(fd(file), &info) != 0) return false;
        if (S_ISREG(info.st_mode)) return true;
        file.close();
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return false;
    }

    bool openForReading(const std::string& name, File& file) override {
        const At opened = at(name);
        return adopt(::openat(opened.folder, opened.last(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
                     file);
    }

    bool duplicate(int descriptor, File& file) override {
        return adopt(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3), file);
    }

    bool read(const File& file, std::string& content, std::size_t limit) override {
        content.clear();
        // What is read may be secret (a settings file that holds the CA's
        // key, a key's old bytes): none of it stays behind on the stack.
        struct Buffer {
            char bytes[4096];
            ~Buffer() { explicit_bzero(bytes, sizeof bytes); }
        } buffer;
        off_t offset = 0;
        for (;;) {
            const ssize_t got = ::pread(fd(file), buffer.bytes, sizeof buffer.bytes, offset);
            if (got < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (got == 0) return true;
            content.append(buffer.bytes, static_cast<size_t>(got));
            offset += got;
            if (content.size() > limit) {
                errno = EFBIG;
                return false;
            }
        }
    }

    bool write(const File& file, const void* data, std::size_t size) override {
        const char* next = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t written = ::write(fd(file), next, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            next += written;
            size -= static_cast<size_t>(written);
        }
        return true;
    }

    bool truncate(const File& file) override {
        return ::ftruncate(fd(file), 0) == 0 && ::lseek(fd(file), 0, SEEK_SET) == 0;
    }

    void startFlush(const File& file) override {
#ifdef __linux__
        ::sync_file_range(fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
        (void)file;
#endif
    }

    bool flush(const File& file) override {
        if (::fsync(fd(file)) == 0) return true;
        // Devices and pipes cannot be synced; there is nothing to keep for them.
        return errno == EINVAL || errno == EROFS || errno == ENOTSUP;
    }

    bool flushFolder(const std::string& folder) override {
        if (const auto held = held_.find(folder); held != held_.end())
            return ::fsync(held->second.descriptor) == 0 || errno == EINVAL || errno == EBADF;
        const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0) {
            // A folder that may be written and searched but not read cannot
            // be opened to be synced; its entries reach the disk with the
            // file system's next commit.
            return errno == EACCES;
        }
        const int result = ::fsync(folderFd);
        const int error = errno;
        ::close(folderFd);
        errno = error;
        return result == 0 || error == EINVAL;
    }

    // Permission bits belong to every POSIX file system; where a mount
    // only pretends them (FAT), its mount options decide, and an
    // owner-only file reads back as whatever they say.
    bool keepsAccessLists(const std::string& /*folder*/, bool& keeps) override {
        keeps = true;
        return true;
    }

    bool copyAccess(const File& file, Access /*access*/, const std::string& /*replacedName*/,
                    const GivenAccess& given) override {
        // Owner and group first: changing them clears the set-id bits again.
        // A group the user is not a member of stays the user's own group.
        if (given.keepOwner || given.group != ::getegid())
            (void)!::fchown(fd(file), given.keepOwner ? given.owner : static_cast<uid_t>(-1), given.group);
        return ::fchmod(fd(file), given.mode) == 0;
    }

    bool makeOwnerOnly(const File& file) override {
        struct stat info;
        if (::fstat(fd(file), &info) != 0) return false;
        if ((info.st_mode & 077) == 0) return true;
        return ::fchmod(fd(file), info.st_mode & 07700) == 0;
    }

    bool rename(const std::string& from, const std::string& to) override {
        const At source = at(from);
        const At target = at(to);
        return ::renameat(source.folder, source.last(), target.folder, target.last()) == 0;
    }

    bool link(const std::string& existing, const std::string& newName) override {
        const At source = at(existing);
        const At target = at(newName);
        return ::linkat(source.folder, source.last(), target.folder, target.last(), 0) == 0;
    }

    bool remove(const std::string& name) override {
        const At removed = at(name);
        return ::unlinkat(removed.folder, removed.last(), 0) == 0;
    }

    bool openLockFile(const std::string& name, File& file) override {
        const At opened = at(name);
        return adopt(::openat(opened.folder, opened.last(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                              0600),
                     file);
    }

    bool tryLock(const File& file) override {
        while (::flock(fd(file), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

    bool listFolder(const std::string& folder, std::vector<std::string>& names) override {
        const auto held = held_.find(folder);
        DIR* directory = nullptr;
        if (held == held_.end()) {
            directory = ::opendir(folder.c_str());
        } else if (const int copy = ::openat(held->second.descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                   copy >= 0) {
            directory = ::fdopendir(copy);
            if (directory == nullptr) ::close(copy);
        }
        if (directory == nullptr) return false;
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

    bool sameEntryName(const std::string& first, const std::string& second) override {
        return path::sameLastName(first, second, path::Style::kPosix);
    }

    bool runsAsAdministrator() override { return ::geteuid() == 0; }

    std::string describeOwner(const FileStatus& status) override {
        std::string text = "user ";
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(status.owner, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            text += std::string(found->pw_name) + " ";
        return text + "(uid " + std::to_string(status.owner) + ")";
    }

private:
    // A name as the calls reach it: relative to its folder's open handle
    // when that folder is held, else as given. Split as path::splitName
    // splits, without allocating: calls past the commit point make it.
    struct At {
        int folder;
        const char* name;  // inside the name given, which outlives the call
        const char* last() const { return name; }
    };
    At at(const std::string& name) const {
        const std::size_t slash = name.rfind('/');
        if (held_.empty() || slash + 1 == name.size()) return {AT_FDCWD, name.c_str()};
        const std::string_view folder = slash == std::string::npos ? std::string_view(".")
                                        : slash == 0                ? std::string_view(name).substr(0, 1)
                                                                    : std::string_view(name).substr(0, slash);
        const auto held = held_.find(folder);
        if (held == held_.end()) return {AT_FDCWD, name.c_str()};
        return {held->second.descriptor, name.c_str() + (slash == std::string::npos ? 0 : slash + 1)};
    }

    struct Held {
        int descriptor;
        FileIdentity identity;
        int holders;  // locks of this process on the folder
    };
    std::map<std::string, Held, std::less<>> held_;  // folder as given
};

}  // namespace

bool File::close() {
    if (handle_ == kClosed) return true;
    const int result = ::close(static_cast<int>(handle_));
    handle_ = kClosed;
    return result == 0;
}

FileSystem& systemFileSystem() {
    static PosixFileSystem files;
    return files;
}

std::uint64_t randomNameBits() {
    std::uint64_t bits = 0;
    const int source = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (source >= 0) {
        if (::read(source, &bits, sizeof bits) != static_cast<ssize_t>(sizeof bits)) bits = 0;
        ::close(source);
    }
    // Without the device the process number and clock still tell runs apart;
    // O_EXCL catches the rare repeat.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return bits ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(now);
}

}  // namespace kelvo::fs
