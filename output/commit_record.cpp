#include "output/commit_record.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

namespace kelvo {

namespace {

constexpr const char* kPrefix = ".kelvo_certificates-";
constexpr size_t kPairIdDigits = 16;
constexpr const char* kMagic = "kelvo_certificates journal 4";

bool isHexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Names and folders are written as hex: any byte a file system allows
// (blanks, line breaks) survives the line format.
std::string toHex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        text += kHex[c >> 4];
        text += kHex[c & 0xf];
    }
    return text;
}

bool fromHex(std::string_view text, std::string& bytes) {
    if (text.size() % 2 != 0 || !isHexDigits(text)) return false;
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) bytes += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
    return true;
}

bool validRole(const std::string& role) { return role == "crt" || role == "key"; }

// An empty field is "-": the line format has no empty words.
std::string hexField(std::string_view bytes) { return bytes.empty() ? "-" : toHex(bytes); }

bool fromHexField(std::string_view text, std::string& bytes) {
    if (text == "-") {
        bytes.clear();
        return true;
    }
    return fromHex(text, bytes);
}

std::ostream& operator<<(std::ostream& out, const fs::FileIdentity& identity) {
    return out << identity.volume << " " << identity.fileNumberHigh << " " << identity.fileNumber;
}

std::istream& operator>>(std::istream& in, fs::FileIdentity& identity) {
    return in >> identity.volume >> identity.fileNumberHigh >> identity.fileNumber;
}

// A stream turns memory running out into its bad state and goes on; a
// record written or read that way would be cut short and taken for no
// record. These streams pass it on as std::bad_alloc instead.
template <class Stream>
Stream& passingFailuresOn(Stream& stream) {
    stream.exceptions(std::ios::badbit);
    return stream;
}

// A name inside its folder, as the record's own writer gives it: no
// separator, no "." or "..", and not one of the program's own names.
bool plainLastName(const std::string& last) {
    return !last.empty() && last != "." && last != ".." && last.find_first_of("/\\") == std::string::npos &&
           last.find('\0') == std::string::npos && !isReservedName(last);
}

}  // namespace

std::string stagedName(const std::string& pairId, const std::string& role) {
    return kPrefix + pairId + "." + role + ".new";
}

std::string backupName(const std::string& pairId, const std::string& role) {
    return kPrefix + pairId + "." + role + ".old";
}

bool isReservedName(std::string_view last) {
    if (last == kLockFileName || last == kJournalFileName) return true;
    const std::string_view prefix = kPrefix;
    if (last.size() <= prefix.size() + kPairIdDigits || last.substr(0, prefix.size()) != prefix) return false;
    if (!isHexDigits(last.substr(prefix.size(), kPairIdDigits))) return false;
    const std::string_view suffix = last.substr(prefix.size() + kPairIdDigits);
    return suffix == ".tmp" || suffix == ".crt.new" || suffix == ".crt.old" || suffix == ".key.new" ||
           suffix == ".key.old";
}

std::uint64_t contentDigest(std::string_view content) {
    std::uint64_t digest = 14695981039346656037ull;
    for (const unsigned char c : content) {
        digest ^= c;
        digest *= 1099511628211ull;
    }
    return digest;
}

std::string formatCommitRecord(const CommitRecord& record) {
    std::ostringstream text;
    passingFailuresOn(text) << kMagic << "\n";
    text << "pair " << record.pairId << "\n";
    text << "state " << (record.state == CommitRecord::State::kCommitted ? "committed" : "staged") << "\n";
    text << "primary " << hexField(record.primaryFolder) << "\n";
    for (const CommitRecord::Part& part : record.parts) {
        text << "part " << part.role << " " << hexField(part.folder) << " " << hexField(part.last) << " "
             << (part.renamed ? "renamed" : "in-place") << " " << (part.hadOld ? 1 : 0) << " " << part.oldFile
             << " " << part.newFile << " " << part.size << " " << part.digest << " " << hexField(part.oldContent)
             << "\n";
    }
    text << "end\n";
    return text.str();
}

std::optional<CommitRecord> parseCommitRecord(std::string_view text) {
    CommitRecord record;
    std::istringstream lines{std::string(text)};
    std::string line, word, value;
    if (!std::getline(passingFailuresOn(lines), line) || line != kMagic) return std::nullopt;
    if (!std::getline(lines, line)) return std::nullopt;
    std::istringstream pairLine(line);
    if (!(passingFailuresOn(pairLine) >> word >> value) || word != "pair" || value.size() != kPairIdDigits ||
        !isHexDigits(value))
        return std::nullopt;
    record.pairId = value;
    bool stateSeen = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        if (!(passingFailuresOn(fields) >> word)) return std::nullopt;
        if (word == "end") {
            if (!stateSeen || (record.state == CommitRecord::State::kCommitted && record.parts.empty()))
                return std::nullopt;
            return record;
        }
        if (word == "state") {
            if (!(fields >> value) || (value != "committed" && value != "staged")) return std::nullopt;
            record.state = value == "committed" ? CommitRecord::State::kCommitted : CommitRecord::State::kStaged;
            stateSeen = true;
        } else if (word == "primary") {
            if (!(fields >> value) || !fromHexField(value, record.primaryFolder)) return std::nullopt;
        } else if (word == "part") {
            CommitRecord::Part part;
            std::string folder, last, way, oldContent;
            int hadOld = 0;
            if (!(fields >> part.role >> folder >> last >> way >> hadOld >> part.oldFile >> part.newFile >>
                  part.size >> part.digest >> oldContent) ||
                !validRole(part.role) || (way != "renamed" && way != "in-place") || (hadOld != 0 && hadOld != 1) ||
                !fromHexField(folder, part.folder) || part.folder.empty() || !fromHexField(last, part.last) ||
                !plainLastName(part.last) || !fromHexField(oldContent, part.oldContent))
                return std::nullopt;
            part.renamed = way == "renamed";
            part.hadOld = hadOld == 1;
            record.parts.push_back(std::move(part));
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;  // cut short before "end"
}

}  // namespace kelvo
