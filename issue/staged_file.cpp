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
#include <share.h>
#include <windows.h>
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

int openTemporary(std::string& pattern, FileAccess access) {
    pattern += ".tmp-XXXXXX";
    if (_mktemp_s(pattern.data(), pattern.size() + 1) != 0) return -1;
    // Access on Windows follows the directory's inherited ACL either way.
    (void)access;
    int fd = -1;
    _sopen_s(&fd, pattern.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _SH_DENYWR,
             _S_IREAD | _S_IWRITE);
    return fd;
}

bool flushToDisk(std::FILE* file) { return _commit(_fileno(file)) == 0; }

bool replaceFile(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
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
    if (!replaceFile(temporary_, target_)) return false;
    committed_ = true;
    return true;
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
