#include "ca/ca_settings.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvo {

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// What the file may hold; more is no settings file.
constexpr int64_t kMaximumSettingsSize = 1024 * 1024;
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kTooLarge = "larger than 1 MiB";

#ifdef _WIN32
// The type and size are asked of the opened handle, so the file checked is
// the file read; a device (NUL, CON) or a pipe is refused before any read.
std::string readFileText(const std::string& path, SecureText& text) {
    const int descriptor = _open(path.c_str(), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) return std::strerror(errno);
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    BY_HANDLE_FILE_INFORMATION information{};
    std::string problem;
    if (GetFileType(handle) != FILE_TYPE_DISK || GetFileInformationByHandle(handle, &information) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        problem = kNotRegular;
    } else if ((static_cast<int64_t>(information.nFileSizeHigh) << 32 | information.nFileSizeLow) >
               kMaximumSettingsSize) {
        problem = kTooLarge;
    }
    char chunk[4096];
    int count = 0;
    while (problem.empty() && (count = _read(descriptor, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(count));
        // The file may have grown since it was measured.
        if (static_cast<int64_t>(text.size()) > kMaximumSettingsSize) problem = kTooLarge;
    }
    if (problem.empty() && count < 0) problem = std::strerror(errno);
    _close(descriptor);
    OPENSSL_cleanse(chunk, sizeof chunk);
    return problem;
}
#else
// Opened without waiting (a FIFO would block the open until a writer
// came), then the opened descriptor is examined: the file checked is the
// file read, and only a regular file of bounded size is read at all.
std::string readFileText(const std::string& path, SecureText& text) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return std::strerror(errno);
    struct stat status {};
    std::string problem;
    if (fstat(descriptor, &status) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        problem = kNotRegular;
    } else if (status.st_size > kMaximumSettingsSize) {
        problem = kTooLarge;
    }
    char chunk[4096];
    ssize_t count = 0;
    while (problem.empty() && (count = read(descriptor, chunk, sizeof chunk)) != 0) {
        if (count < 0) {
            if (errno == EINTR) continue;
            problem = std::strerror(errno);
            break;
        }
        text.append(chunk, static_cast<size_t>(count));
        // The file may have grown since it was measured.
        if (static_cast<int64_t>(text.size()) > kMaximumSettingsSize) problem = kTooLarge;
    }
    close(descriptor);
    OPENSSL_cleanse(chunk, sizeof chunk);
    return problem;
}
#endif

// readFileText gives why the file cannot be used, empty once text holds it.
Outcome<SecureText, std::string> readSettingsText(const std::string& path) {
    SecureText text;
    const std::string problem = readFileText(path, text);
    if (!problem.empty()) return problem;
    return text;
}

std::string lineProblem(size_t lineNumber, const char* what) {
    return "line " + std::to_string(lineNumber) + ": " + what;
}

}  // namespace

Outcome<CaSettings, std::string> parseCaSettings(std::string_view text) {
    CaSettings settings;
    // Editors such as Notepad start a UTF-8 file with its byte order mark.
    if (text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark)
        text.remove_prefix(kUtf8ByteOrderMark.size());
    size_t lineNumber = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) return lineProblem(lineNumber, "expected name = value");
        const std::string_view name = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        bool repeated = false;
        if (name == "ca_certificate") {
            repeated = settings.caCertificateText.has_value();
            if (!repeated) settings.caCertificateText.emplace(value);
        } else if (name == "ca_private_key") {
            repeated = settings.caPrivateKeyText.has_value();
            if (!repeated) settings.caPrivateKeyText.emplace(value);
        } else {
            return lineProblem(lineNumber, "unknown name");
        }
        if (repeated) return lineProblem(lineNumber, "repeated name");
    }
    return settings;
}

Outcome<CaSettings, std::string> readCaSettingsFile(const std::string& path) {
    if (path.empty()) return std::string("the program's own directory cannot be determined");
    // The whole file holds the key's text too.
    const Outcome<SecureText, std::string> text = readSettingsText(path);
    if (!text) return text.error();
    return parseCaSettings(*text);
}

std::string caSettingsPath() {
    std::vector<char> path(4096);
#ifdef _WIN32
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    const bool found = length > 0 && length < path.size();
    const char* separators = "\\/";
#else
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    const bool found = length > 0 && static_cast<size_t>(length) < path.size() - 1;
    const char* separators = "/";
#endif
    if (!found) return {};
    std::string executable(path.data(), static_cast<size_t>(length));
    const size_t slash = executable.find_last_of(separators);
    return executable.substr(0, slash + 1) + kCaSettingsFileName;
}

}  // namespace kelvo
