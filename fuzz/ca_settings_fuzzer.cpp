// parseCaSettings on any text, against a plain reading of the format: lines
// "name = value" (blanks and tabs around both trimmed, CRLF and a leading
// UTF-8 byte order mark accepted), "#"
// comment and blank lines skipped, only the two names, each once. A problem
// names the line and never quotes it; settings written the way the file is
// meant to be written always read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "ca/ca_settings.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

struct Reading {
    std::optional<std::string> certificate;
    std::optional<std::string> key;
    std::string problem;
};

const std::regex base64Line("[A-Za-z0-9+/]+={0,2}");
const std::regex quotableName("[A-Za-z0-9_.-]{1,40}");

Reading read(const std::string& text) {
    Reading reading;
    size_t lineNumber = 0;
    // A UTF-8 byte order mark at the very start is no part of the first line.
    size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    bool afterValue = false;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t equals = line.find('=');
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        if (afterValue && std::regex_match(line, base64Line)) {
            reading.problem = where + "a value must be one line (base64 wrapped over several lines? make it with base64 -w0)";
            return reading;
        }
        if (equals == std::string::npos) {
            reading.problem = where + "expected name = value";
            return reading;
        }
        afterValue = true;
        const std::string name = trim(line.substr(0, equals));
        std::optional<std::string>* entry = name == "ca_certificate"   ? &reading.certificate
                                            : name == "ca_private_key" ? &reading.key
                                                                       : nullptr;
        if (entry == nullptr) {
            const std::string known = "(the names are ca_certificate and ca_private_key)";
            reading.problem = where + (std::regex_match(name, quotableName) ? "unknown name '" + name + "' " + known
                                                                            : "unknown name " + known);
            return reading;
        }
        if (entry->has_value()) {
            reading.problem = where + "repeated name";
            return reading;
        }
        *entry = trim(line.substr(equals + 1));
    }
    return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto settings = kelvo::parseCaSettings(text, "f");
    const Reading expected = read(text);
    const std::string problem = settings ? "" : settings.error().detail().lines;
    require(problem == (expected.problem.empty() ? "" : "error reading CA settings file 'f': " + expected.problem + "\n"));
    require(settings || &settings.error().failure() == &kelvo::failure::kGetCaCertificate);
    if (expected.problem.empty()) {
        require(settings->caCertificateText == expected.certificate);
        require(settings->caPrivateKeyText == expected.key);
    }

    // Values as the file is meant to hold them: no line break, no blank or
    // tab at either end (a "=" or "#" inside is fine).
    FuzzedDataProvider input(data, size);
    std::string certificate = trim(input.ConsumeRandomLengthString(256));
    std::string key = trim(input.ConsumeRandomLengthString(256));
    for (std::string* value : {&certificate, &key})
        for (char& c : *value)
            if (c == '\n' || c == '\r') c = '+';
    const std::string file = "# CA\r\nca_private_key = " + key + "\r\n\n  ca_certificate\t=" + certificate + "\n";
    const auto written = kelvo::parseCaSettings(file, "f");
    require(static_cast<bool>(written));
    require(written->caCertificateText == certificate);
    require(written->caPrivateKeyText == key);
    return 0;
}
