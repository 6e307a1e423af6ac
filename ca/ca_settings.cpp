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

Problem lineProblem(std::string_view fileName, size_t lineNumber, std::string_view what) {
    return settingsProblem(fileName, "line " + std::to_string(lineNumber) + ": " + std::string(what));
}

bool isAsciiAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A line of base64 text alone, as the second and later lines of a value
// that base64 wrapped (without -w0) look: the alphabet, then at most two "=".
bool isBase64Line(std::string_view line) {
    const size_t padding = line.find_last_not_of('=');
    if (padding == std::string_view::npos || line.size() - padding - 1 > 2) return false;
    for (const char c : line.substr(0, padding + 1))
        if (!(isAsciiAlphanumeric(c) || c == '+' || c == '/')) return false;
    return true;
}

// A name is quoted in the refusal only when it reads as one (a short word of
// ASCII letters, digits, "_", "-" and "."), never text that may be a value's.
bool isQuotableName(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    for (const char c : name)
        if (!(isAsciiAlphanumeric(c) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

constexpr std::string_view kOneLine =
    "a value must be one line (base64 wrapped over several lines? make it with base64 -w0)";
constexpr std::string_view kKnownNames = "(the names are ca_certificate and ca_private_key)";

}  // namespace

Outcome<CaSettings> parseCaSettings(std::string_view text, std::string_view fileName) {
    CaSettings settings;
    // Editors such as Notepad start a UTF-8 file with its byte order mark.
    if (text.substr(0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark)
        text.remove_prefix(kUtf8ByteOrderMark.size());
    size_t lineNumber = 0;
    bool afterValue = false;  // the last line that was not blank or a comment held an entry
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        // Wrapped base64 may end its last line with "=": such a line is one too.
        if (afterValue && isBase64Line(line)) return lineProblem(fileName, lineNumber, kOneLine);
        if (equals == std::string_view::npos) return lineProblem(fileName, lineNumber, "expected name = value");
        afterValue = true;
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
            if (!isQuotableName(name))
                return lineProblem(fileName, lineNumber, "unknown name " + std::string(kKnownNames));
            return lineProblem(fileName, lineNumber,
                               "unknown name '" + std::string(name) + "' " + std::string(kKnownNames));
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
