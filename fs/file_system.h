// The operating-system calls behind the files the program reads and writes
// (the output pair, the settings file), as one small interface: what a name
// is, how a file is created, written, flushed, renamed, linked, locked and
// removed; system calls only, no rule of the program's own (those are
// above it: output/access_policy.h, the journal's rules). Each call is shaped like the system
// call it stands for: true, or false with errno set (a Windows error is
// mapped to the errno value the C runtime would report), so failures read
// the same on every platform. systemFileSystem() is the real one; tests put
// a scripted one in its place that fails or "crashes" any chosen call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::fs {

enum class FileKind { kMissing, kRegular, kDirectory, kOther };  // kOther: device, FIFO, socket

// Same volume and file number: the same file, whatever names reach it.
// Windows numbers a file with 128 bits on ReFS (FILE_ID_INFO); the high
// half is 0 wherever the number has 64 bits (POSIX, NTFS, FAT).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t fileNumber = 0;
    std::uint64_t fileNumberHigh = 0;
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
        return a.volume == b.volume && a.fileNumber == b.fileNumber && a.fileNumberHigh == b.fileNumberHigh;
    }
    friend bool operator!=(const FileIdentity& a, const FileIdentity& b) { return !(a == b); }
    friend bool operator<(const FileIdentity& a, const FileIdentity& b) {
        if (a.volume != b.volume) return a.volume < b.volume;
        if (a.fileNumberHigh != b.fileNumberHigh) return a.fileNumberHigh < b.fileNumberHigh;
        return a.fileNumber < b.fileNumber;
    }
};

// What one name is.
struct FileStatus {
    FileKind kind = FileKind::kMissing;
    bool isLink = false;  // the name itself is a symbolic link
    FileIdentity identity;
    std::uint32_t mode = 0;  // permission bits (POSIX; on Windows 0600 stands for an owner-only access list)
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t links = 1;  // names of the file (hard links)
    // The file belongs to the user this program runs as: on POSIX its owner
    // is the effective user; on Windows its owner is the token's user, or
    // the Administrators group when the run is elevated (files an elevated
    // administrator makes may belong to that group).
    bool ownedByUser = false;
};

// An open file, closed when the object goes: a descriptor on POSIX, a HANDLE
// on Windows (where -1 is INVALID_HANDLE_VALUE). Closing is not a call of
// the interface: it changes nothing on the disk.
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

// What a new file's access should be made from.
enum class Access {
    kShared,     // the user's defaults (umask, the folder's inherited access list)
    kOwnerOnly,  // 0600, or an access list of the user, SYSTEM and Administrators
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The status of name, following a final symbolic link for everything
    // but isLink; kind kMissing when nothing has that name (or a link
    // dangles). False with errno for any other failure.
    virtual bool status(const std::string& name, FileStatus& status) = 0;
    // The status of an open file.
    virtual bool statusOf(const File& file, FileStatus& status) = 0;
    // The name a symbolic link points to, as stored in it.
    virtual bool readLink(const std::string& name, std::string& target) = 0;
    // The folder as an absolute name, for a record that a run started
    // elsewhere reads.
    virtual bool absoluteName(const std::string& folder, std::string& absolute) = 0;

    // Opens the folder once, without following a link at its last step
    // (absolute: its name with no link in it), and checks that it is the
    // folder with this identity. Until releaseFolder, every call on a name
    // in it (folder joined with a last name, as path::joinName joins them)
    // acts through that handle, never through the folder's name again:
    // POSIX makes each call relative to the open folder (openat, renameat,
    // linkat, unlinkat); Windows holds a handle that keeps the folder from
    // being renamed, moved or removed meanwhile. ESTALE (Windows: ENOENT)
    // when the folder found is another one.
    virtual bool holdFolder(const std::string& folder, const std::string& absolute,
                            const FileIdentity& identity) = 0;
    virtual void releaseFolder(const std::string& folder) = 0;

    // Creates a file that must not exist yet, for writing; never follows a link.
    virtual bool createNew(const std::string& name, Access access, File& file) = 0;
    // Opens an existing file for writing without truncating it. A device or
    // FIFO without a reader fails at once instead of waiting for one.
    virtual bool openForWriting(const std::string& name, File& file) = 0;
    // Opens an existing regular file for writing without truncating it,
    // never following a link at its name (ELOOP); anything but a regular
    // file fails (EISDIR, EINVAL). For a file that a settlement writes over.
    virtual bool openRegularForWriting(const std::string& name, File& file) = 0;
    // Opens a file this program wrote (a commit record) for reading, never
    // following a link and never waiting on a device or FIFO.
    virtual bool openForReading(const std::string& name, File& file) = 0;
    // A second handle of a descriptor the process already has (POSIX: dup).
    virtual bool duplicate(int descriptor, File& file) = 0;

    // The whole file, when it holds at most limit bytes; false with EFBIG
    // when it holds more (content is then of no use).
    virtual bool read(const File& file, std::string& content, std::size_t limit) = 0;
    virtual bool write(const File& file, const void* data, std::size_t size) = 0;
    virtual bool truncate(const File& file) = 0;  // to zero bytes; a regular file only
    // Starts writing the file's data to the disk without waiting for it,
    // so that a later flush finds less to do.
    virtual void startFlush(const File& file) = 0;
    // Flushes the file's data to the disk; devices and pipes succeed.
    virtual bool flush(const File& file) = 0;
    // Makes the renames, links and removals in the folder durable, as far
    // as the system lets a program ask for that (see each platform).
    virtual bool flushFolder(const std::string& folder) = 0;
    // Whether the volume that holds folder keeps access lists (or
    // permission bits) for its files: false where anyone who can read the
    // volume can read every file on it (FAT, exFAT, some network shares).
    virtual bool keepsAccessLists(const std::string& folder, bool& keeps) = 0;

    // What a new file that replaces another is given (POSIX: decided by
    // output/access_policy.h's replacementAccess).
    struct GivenAccess {
        std::uint32_t mode = 0600;
        bool keepOwner = false;
        std::uint32_t owner = 0;
        std::uint32_t group = 0;
    };
    // Gives a new file that replaces the file at replacedName the access
    // that one had. POSIX: owner (when keepOwner) and group as given, where
    // the system lets the user give them (failing to is not an error), then
    // the mode. Windows: the replaced file's access list, by the rule for
    // a shared file or a key (access).
    virtual bool copyAccess(const File& file, Access access, const std::string& replacedName,
                            const GivenAccess& given) = 0;
    // Makes an open file owner-only (for a key written in place).
    virtual bool makeOwnerOnly(const File& file) = 0;

    // Moves from over to, replacing it in one step. Windows: waits a
    // bounded time for a program that holds either file open for a moment.
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    // A second name for an existing file.
    virtual bool link(const std::string& existing, const std::string& newName) = 0;
    virtual bool remove(const std::string& name) = 0;

    // Opens, creating it owner-only when missing, the lock file at name,
    // never following a link. Its owner may delete it while others hold it
    // open (Windows: FILE_SHARE_DELETE, and it goes when its last handle
    // closes).
    virtual bool openLockFile(const std::string& name, File& file) = 0;
    // An exclusive lock that the system drops when the file closes or the
    // process ends; EWOULDBLOCK when another holds it. Does not wait.
    virtual bool tryLock(const File& file) = 0;

    // The names in a folder (without "." and "..").
    virtual bool listFolder(const std::string& folder, std::vector<std::string>& names) = 0;
    // True when two last parts of names in one folder name one entry, as
    // this file system compares names (see path::sameLastName).
    virtual bool sameEntryName(const std::string& first, const std::string& second) = 0;
    // True for a run that may act on every user's files: root on POSIX, an
    // elevated token on Windows.
    virtual bool runsAsAdministrator() = 0;
    // The owner of a file, for a message: "user NAME (uid N)".
    virtual std::string describeOwner(const FileStatus& status) = 0;
};

// The real calls of the platform this program runs on.
FileSystem& systemFileSystem();

// Windows: whether a file whose owner has the SID ownerSid (text form,
// "S-1-5-21-...") belongs to the user this program runs as, whose SID is
// userSid: the owner is that user, or the Administrators group while the
// run is elevated (an elevated administrator's new files belong to that
// group). An owner or user that could not be read ("") is nobody's.
inline bool ownerIsUser(std::string_view ownerSid, std::string_view userSid, bool elevated) {
    constexpr std::string_view kAdministrators = "S-1-5-32-544";
    if (ownerSid.empty() || userSid.empty()) return false;
    return ownerSid == userSid || (elevated && ownerSid == kAdministrators);
}

// Random bytes for the names of a commit's files; they need not be secret,
// only unlikely to repeat between processes.
std::uint64_t randomNameBits();

}  // namespace kelvo::fs
