/*
 * Reads and writes whole files in binary mode, records a folder tree as a map that two later calls
 * can compare, and cuts or converts text for comparison. Failures to read or write throw, so a
 * test stops at the cause instead of comparing empty text. The text functions work on copies and
 * touch no files.
 */
#include "tests/support/files.h"

#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kelvo::test {

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushed here because an error met by the destructor would pass unnoticed.
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

fs::path makeTemporaryDirectory(const std::string& prefix) {
    std::random_device entropy;
    std::mt19937_64 random(entropy());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / (prefix + std::to_string(random() % 1000000000000ULL));
        // The result is false for a folder that already exists, so a name another process took is
        // passed over and a new one drawn.
        if (fs::create_directory(candidate)) return fs::canonical(candidate);
    }
    throw std::runtime_error("cannot create a temporary directory in " + base.string());
}

TreeSnapshot snapshotTree(const fs::path& root) {
    TreeSnapshot snapshot;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).generic_string();
        if (entry.is_directory()) {
            // The slash keeps a folder apart from an empty file of the same name.
            snapshot[name + "/"] = "";
        } else {
            snapshot[name] = readFile(entry.path());
        }
    }
    return snapshot;
}

std::string describeChanges(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::string changes;
    for (const auto& [name, content] : after) {
        const auto earlier = before.find(name);
        if (earlier == before.end()) {
            changes += "added " + name + "\n";
        } else if (earlier->second != content) {
            changes += "changed " + name + "\n";
        }
    }
    for (const auto& [name, content] : before)
        if (after.count(name) == 0) changes += "removed " + name + "\n";
    return changes;
}

std::string base64(const std::string& bytes) {
    // Four characters for each started group of three bytes, and one for the NUL that
    // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9.
    std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(length));
}

std::string settingsText(const std::string& certificatePem, const std::string& keyPem) {
    return "ca_certificate = " + base64(certificatePem) + "\nca_private_key = " + base64(keyPem) + "\n";
}

unsigned filePermissions(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask);
}

std::string repeated(const std::string& piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

int countOccurrences(const std::string& haystack, const std::string& text) {
    int count = 0;
    // The search resumes behind the match, so "aa" occurs twice in "aaaa". An empty text would not
    // advance it, so text must hold something.
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size()))
        ++count;
    return count;
}

std::string lastLines(const std::string& text, size_t count) {
    size_t start = text.size();
    // The final line feed ends the last line and must not count as a separator. For "a\nb\nc\n"
    // and a count of 2, start goes from 5 to 3 to 1, and the result is "b\nc\n".
    if (start > 0 && text.back() == '\n') --start;
    for (size_t found = 0; found < count; ++found) {
        const size_t newline = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
        // There are no more than count lines, so all of them are wanted.
        if (newline == std::string::npos) return text;
        start = newline;
    }
    return text.substr(start + 1);
}

std::string pemBody(const std::string& pem) {
    std::istringstream lines(pem);
    std::string line, body;
    int bodyLine = 0;
    while (std::getline(lines, line)) {
        // Base64 has no colon, so this drops the boundaries and the header lines of an encrypted
        // key without losing any of the body.
        if (line.rfind("-----", 0) == 0 || line.find(':') != std::string::npos || line.empty()) continue;
        if (++bodyLine > 1) body += line + "\n";
    }
    return body;
}

std::string textModeLines(const std::string& text) {
    std::string lines;
    for (size_t at = 0; at < text.size(); ++at) {
        // A CR counts only together with the LF behind it; a lone CR or a lone LF ends the
        // conversion with the marked text.
        if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
            lines += '\n';
            ++at;
        } else if (text[at] == '\r' || text[at] == '\n') {
            return "(not in text mode) " + text;
        } else {
            lines += text[at];
        }
    }
    return lines;
}

}  // namespace kelvo::test
