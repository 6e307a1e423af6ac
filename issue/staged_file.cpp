#include "issue/staged_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <sddl.h>
#else
#include <unistd.h>
#endif

namespace kelvo {

namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "\\/";
#else
constexpr const char* kSeparators = "/";
#endif

// The directory part of a path ("." for a bare name) and the name in it.
void splitPath(const std::string& path, std::string& directory, std::string& name) {
    const size_t slash = path.find_last_of(kSeparators);
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
    } else {
        directory = path.substr(0, slash + 1);
        name = path.substr(slash + 1);
    }
}

bool isDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == S_IFDIR;
}

#ifdef _WIN32

// The errno value for a Windows error, so that the runtime's system-error
// report names it as it does for the runtime's own file calls.
int errnoFromWindowsError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_INVALID_NAME: return EINVAL;
        default: return EIO;
    }
}

struct LocalMemory {
    void* memory = nullptr;
    ~LocalMemory() { LocalFree(memory); }
};

struct Handle {
    HANDLE handle = nullptr;
    ~Handle() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

// A protected DACL (nothing inherited from the directory) granting full
// control to the current user, SYSTEM and the Administrators group alone:
// the Windows form of a 0600 file, and the set that may read the machine's
// own keys anyway. Built when the file is created, so no other account can
// open it even for the moment before its first byte.
bool ownerOnlySecurity(LocalMemory& descriptor) {
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.handle)) return false;
    DWORD size = 0;
    GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);  // asks for the size
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token.handle, TokenUser, user.data(), size, &size))
        return false;
    LocalMemory sidText;
    if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid,
                                reinterpret_cast<char**>(&sidText.memory)))
        return false;
    const std::string sddl = std::string("D:P(A;;FA;;;") + static_cast<const char*>(sidText.memory) +
                             ")(A;;FA;;;SY)(A;;FA;;;BA)";
    return ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor.memory, nullptr) != 0;
}

int openTemporary(std::string& pattern, FileAccess access) {
    // The shared file takes the directory's inherited ACL.
    LocalMemory descriptor;
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    if (access == FileAccess::kOwnerOnly) {
        if (!ownerOnlySecurity(descriptor)) {
            errno = errnoFromWindowsError(GetLastError());
            return -1;
        }
        security.lpSecurityDescriptor = descriptor.memory;
    }
    const std::string templateName = pattern + ".tmp-XXXXXX";
    // _mktemp_s skips names that exist; CREATE_NEW catches one made since.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = templateName;
        if (_mktemp_s(name.data(), name.size() + 1) != 0) return -1;
        const HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &security,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS) continue;
            errno = errnoFromWindowsError(error);
            return -1;
        }
        // The descriptor takes over the handle.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        if (fd < 0) {
            CloseHandle(handle);
            DeleteFileA(name.c_str());
            errno = EMFILE;
            return -1;
        }
        pattern = name;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool flushToDisk(std::FILE* file) { return _commit(_fileno(file)) == 0; }

// A file that another program holds open without letting it be deleted
// cannot be replaced, and a link made to it could not be removed again (the
// sharing mode covers every name of the file): it is refused before the link.
bool linkFile(const std::string& existing, const std::string& link) {
    const HANDLE probe =
        CreateFileA(existing.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        errno = errnoFromWindowsError(GetLastError());
        return false;
    }
    CloseHandle(probe);
    if (CreateHardLinkA(link.c_str(), existing.c_str(), nullptr)) return true;
    errno = errnoFromWindowsError(GetLastError());
    return false;
}

// Write-through: the call returns only once the move reached the disk, the
// counterpart of syncing the directory after rename.
bool replaceFile(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = errnoFromWindowsError(GetLastError());
    return false;
}

std::string canonicalDirectory(const std::string& directory) {
    char full[MAX_PATH];
    if (_fullpath(full, directory.c_str(), sizeof full) == nullptr) return directory;
    std::string result = full;
    for (char& c : result) {
        if (c == '/') c = '\\';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');  // names ignore case here
    }
    // "." comes back without the separator that ".\\" keeps.
    if (result.back() != '\\') result += '\\';
    return result;
}

#else

int openTemporary(std::string& pattern, FileAccess access) {
    pattern += ".tmp-XXXXXX";
    const int fd = mkstemp(pattern.data());  // created 0600
    if (fd >= 0 && access == FileAccess::kShared) {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }
    return fd;
}

bool flushToDisk(std::FILE* file) { return fsync(fileno(file)) == 0; }

bool linkFile(const std::string& existing, const std::string& link) {
    return ::link(existing.c_str(), link.c_str()) == 0;
}

bool replaceFile(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return false;
    // Make the rename itself durable.
    std::string directory, name;
    splitPath(to, directory, name);
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    return true;
}

std::string canonicalDirectory(const std::string& directory) {
    char* resolved = realpath(directory.c_str(), nullptr);
    if (resolved == nullptr) return directory;
    std::string result = resolved;
    std::free(resolved);
    return result;
}

#endif

}  // namespace

StagedFile::~StagedFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!temporary_.empty() && !committed_) std::remove(temporary_.c_str());
    if (!previous_.empty()) std::remove(previous_.c_str());
}

bool StagedFile::create(const std::string& target, FileAccess access) {
    if (isDirectory(target)) {
        errno = EISDIR;
        return false;
    }
    std::string pattern = target;
    const int fd = openTemporary(pattern, access);
    if (fd < 0) return false;
    temporary_ = pattern;
    target_ = target;
#ifdef _WIN32
    file_ = _fdopen(fd, "wb");
#else
    file_ = fdopen(fd, "wb");
#endif
    if (file_ == nullptr) {
        const int error = errno;
#ifdef _WIN32
        _close(fd);
#else
        close(fd);
#endif
        errno = error;
        return false;
    }
    return true;
}

bool StagedFile::finish() {
    bool ok = std::fflush(file_) == 0 && flushToDisk(file_);
    int error = errno;
    if (std::fclose(file_) != 0 && ok) {
        ok = false;
        error = errno;
    }
    file_ = nullptr;
    errno = error;
    return ok;
}

bool StagedFile::commit() {
    // The earlier file is kept until the run has succeeded: linked, so that
    // the target is replaced in one step, or else moved aside (a file system
    // without links, or a file whose owner forbids linking it).
    previous_ = temporary_ + "-previous";
    bool movedAside = false;
    if (!linkFile(target_, previous_)) {
        if (errno == ENOENT) {
            previous_.clear();
        } else if (replaceFile(target_, previous_)) {
            movedAside = true;
        } else {
            previous_.clear();
            return false;
        }
    }
    if (!replaceFile(temporary_, target_)) {
        const int error = errno;
        if (movedAside) {
            replaceFile(previous_, target_);
        } else if (!previous_.empty()) {
            std::remove(previous_.c_str());
        }
        previous_.clear();
        errno = error;
        return false;
    }
    committed_ = true;
    return true;
}

bool StagedFile::undoCommit() {
    if (!committed_) return true;
    const bool undone = previous_.empty() ? std::remove(target_.c_str()) == 0 : replaceFile(previous_, target_);
    if (undone) {
        previous_.clear();
        committed_ = false;
    }
    return undone;
}

bool nameSameEntry(const std::string& first, const std::string& second) {
    std::string firstDirectory, firstName, secondDirectory, secondName;
    splitPath(first, firstDirectory, firstName);
    splitPath(second, secondDirectory, secondName);
#ifdef _WIN32
    auto fold = [](std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    };
    if (fold(firstName) != fold(secondName)) return false;
#else
    if (firstName != secondName) return false;
#endif
    return canonicalDirectory(firstDirectory) == canonicalDirectory(secondDirectory);
}

}  // namespace kelvo
