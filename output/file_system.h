// The operating-system calls behind the output files: what a name is, how a
// file is created, written, flushed, locked and moved into place. One
// implementation per platform; output_file.cpp holds the logic over them.
// Every call that fails sets errno (a Windows error is mapped to the errno
// value the C runtime would report), so failures read the same everywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::fs {

enum class FileKind { kMissing, kRegular, kDirectory, kOther };  // kOther: device, FIFO, socket

// What one name is, without following a final symbolic link.
struct FileStatus {
    FileKind kind = FileKind::kMissing;
    bool isLink = false;
    // Same volume and file number: the same file, whatever names reach it.
    std::uint64_t volume = 0;
    std::uint64_t fileNumber = 0;
    std::uint32_t mode = 0;  // permission bits (POSIX)
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

// An open file or directory, closed when the object goes: a descriptor on
// POSIX, a HANDLE on Windows (where -1 is INVALID_HANDLE_VALUE).
class File {
public:
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kClosed;
        }
        return *this;
    }
    ~File() { close(); }

    bool isOpen() const { return handle_ != kClosed; }
    std::intptr_t handle() const { return handle_; }
    void adopt(std::intptr_t handle) {
        close();
        handle_ = handle;
    }
    // False with errno when the close reports an error (a late write error).
    bool close();

private:
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;
};

// The status of name; kind kMissing when nothing has that name. False with
// errno for any other failure (a folder on the way that cannot be searched).
bool statusOf(const std::string& name, FileStatus& status);

// The name a symbolic link points to, as stored in it.
bool readLink(const std::string& name, std::string& target);

// True for an absolute name.
bool isAbsolute(const std::string& name);

// The folder part of a name ("." for a bare name) and the last part.
void splitName(const std::string& name, std::string& folder, std::string& last);

// folder joined with last, with one separator.
std::string joinName(const std::string& folder, const std::string& last);

// Creates a new file that must not exist yet, for writing, owner-only or with
// the user's default permissions.
bool createNew(const std::string& name, bool ownerOnly, File& file);

// Opens an existing file for writing without truncating it. For a device or
// FIFO the open does not wait for a reader: one without a reader fails.
bool openForWriting(const std::string& name, File& file);

bool writeAll(const File& file, const void* data, std::size_t size);
bool truncateToZero(const File& file);  // a regular file only
bool flushToDisk(const File& file);

// The owner-only form of an existing open file (0600 or an access list of the
// user, SYSTEM and Administrators); false with errno when it cannot be made.
bool makeOwnerOnly(const File& file);
bool isOwnerOnly(const FileStatus& status);

// Gives a new file the permissions (and, where the process may, owner and
// group) of the file it is to replace.
bool copyAccess(const File& file, const std::string& replacedName, const FileStatus& replaced);

// An exclusive lock that the operating system drops when the process ends.
// tryLock does not wait.
bool tryLock(const File& file);

// False when the user may create files in folder but not replace the
// target there (a sticky folder and a file of another user).
bool mayReplace(const std::string& folder, const FileStatus& target);

// The folder opened so that it can carry a lock.
bool openFolder(const std::string& folder, File& file);
// Waits up to limit for the folder's lock; false with errno EWOULDBLOCK when
// another process still holds it then.
bool lockFolder(const File& folder, std::chrono::milliseconds limit);

// Moves from over to, replacing it in one step, and makes the move durable.
bool replace(const std::string& from, const std::string& to);
// A second name for an existing file.
bool linkTo(const std::string& existing, const std::string& newName);
bool removeName(const std::string& name);

// Opens a regular file, without following a link or waiting, only so that it
// can be locked.
bool openLeftover(const std::string& name, File& file);

// True when two names in one folder are the same name (Windows ignores case).
bool sameLastName(const std::string& first, const std::string& second);

// The names in a folder (without "." and "..").
bool listFolder(const std::string& folder, std::vector<std::string>& names);

// Random bytes for temporary names; they need not be secret, only unlikely
// to repeat between processes.
std::uint64_t randomNameBits();

// At most this many bytes of a name in a folder are accepted everywhere we run.
inline constexpr std::size_t kNameLimit = 255;

}  // namespace kelvo::fs
