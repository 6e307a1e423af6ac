#include "ca/ca_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#ifdef _WIN32
#include <windows.h>
#else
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

std::string lineProblem(size_t lineNumber, const char* what) {
    return "line " + std::to_string(lineNumber) + ": " + what;
}

}  // namespace

void wipeText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

CaSettings::~CaSettings() {
    if (caPrivateKeyText) wipeText(*caPrivateKeyText);
}

CaSettings parseCaSettings(std::string_view text) {
    CaSettings settings;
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
        if (equals == std::string_view::npos) {
            settings.problem = lineProblem(lineNumber, "expected name = value");
            return settings;
        }
        const std::string_view name = trimmed(line.substr(0, equals));
        std::optional<std::string>* entry = nullptr;
        if (name == "ca_certificate") {
            entry = &settings.caCertificateText;
        } else if (name == "ca_private_key") {
            entry = &settings.caPrivateKeyText;
        } else {
            settings.problem = lineProblem(lineNumber, "unknown name");
            return settings;
        }
        if (entry->has_value()) {
            settings.problem = lineProblem(lineNumber, "repeated name");
            return settings;
        }
        entry->emplace(trimmed(line.substr(equals + 1)));
    }
    return settings;
}

CaSettings readCaSettingsFile(const std::string& path) {
    if (path.empty()) {
        CaSettings settings;
        settings.problem = "the program's own directory cannot be determined";
        return settings;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        CaSettings settings;
        settings.problem = std::strerror(errno);
        return settings;
    }
    std::string text;
    char chunk[4096];
    size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, count);
    const bool failed = std::ferror(file) != 0;
    const int readError = errno;
    std::fclose(file);
    OPENSSL_cleanse(chunk, sizeof chunk);

    CaSettings settings;
    if (failed) {
        settings.problem = std::strerror(readError);
    } else {
        settings = parseCaSettings(text);
    }
    wipeText(text);
    return settings;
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
