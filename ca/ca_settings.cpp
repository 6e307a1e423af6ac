#include "ca/ca_settings.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>

#include "process/own_folder.h"
#include "fs/file_system.h"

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
constexpr size_t kMaximumSettingsSize = 1024 * 1024;
// The file system reads in chunks of a few KiB and may pass its limit by
// less than one; room for that keeps the text in one block, never moved
// (and so never left behind in freed memory) before it is wiped.
constexpr size_t kReadRoom = 64 * 1024;

Problem settingsProblem(std::string_view path, std::string_view reason) {
    return Problem(failure::kGetCaCertificate, FailureDetail::line("error reading CA settings file '" +
                                                                   std::string(path) + "': " + std::string(reason)));
}

Problem systemProblem(std::string_view path) { return settingsProblem(path, std::strerror(errno)); }

constexpr const char* kNotRegular = "not a regular file";

// Only a regular file (or a link to one) of bounded size is read. A device
// or FIFO that the name reaches is refused before anything opens it. The
// interface opens a name for reading without following a link, so the
// name's links are resolved first; then the opened file is examined, so
// the file checked is the file read.
Outcome<SecureText> readSettingsText(const std::string& path) {
    fs::FileSystem& files = fs::systemFileSystem();
    fs::FileStatus status;
    if (files.status(path, status) && status.kind == fs::FileKind::kOther) return settingsProblem(path, kNotRegular);
    std::string resolved;
    fs::File file;
    if (!files.absoluteName(path, resolved) || !files.openForReading(resolved, file) ||
        !files.statusOf(file, status))
        return systemProblem(path);
    if (status.kind != fs::FileKind::kRegular) return settingsProblem(path, kNotRegular);
    std::string content;
    content.reserve(kMaximumSettingsSize + kReadRoom);
    // A file larger than the maximum fails with EFBIG.
    const bool read = files.read(file, content, kMaximumSettingsSize);
    const int readError = errno;
    SecureText text;
    if (read) text.assign(content.data(), content.size());
    OPENSSL_cleanse(content.data(), content.size());
    if (!read) {
        if (readError == EFBIG) return settingsProblem(path, "larger than 1 MiB");
        return settingsProblem(path, std::strerror(readError));
    }
    return text;
}

Problem lineProblem(std::string_view fileName, size_t lineNumber, const char* what) {
    return settingsProblem(fileName, "line " + std::to_string(lineNumber) + ": " + what);
}

}  // namespace

Outcome<CaSettings> parseCaSettings(std::string_view text, std::string_view fileName) {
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
        if (equals == std::string_view::npos) return lineProblem(fileName, lineNumber, "expected name = value");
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
            return lineProblem(fileName, lineNumber, "unknown name");
        }
        if (repeated) return lineProblem(fileName, lineNumber, "repeated name");
    }
    return settings;
}

Outcome<CaSettings> readCaSettingsFile(const std::string& path) {
    if (path.empty()) return settingsProblem(path, "the program's own directory cannot be determined");
    // The whole file holds the key's text too.
    const Outcome<SecureText> text = readSettingsText(path);
    if (!text) return text.error();
    return parseCaSettings(*text, path);
}

std::string caSettingsPath() {
    std::string folder;
    if (!programFolder(folder)) return {};
    return folder + kCaSettingsFileName;
}

}  // namespace kelvo
