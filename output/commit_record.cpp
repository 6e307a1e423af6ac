#include "output/commit_record.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace kelvo {

namespace {

constexpr const char* kPrefix = ".kelvo_certificates-";
constexpr size_t kPairIdDigits = 16;
constexpr const char* kMagic = "kelvo_certificates commit record 2";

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

}  // namespace

std::string stagedName(const std::string& pairId, const std::string& role) {
    return kPrefix + pairId + "." + role + ".new";
}

std::string backupName(const std::string& pairId, const std::string& role) {
    return kPrefix + pairId + "." + role + ".old";
}

bool isPairFileName(const std::string& last) {
    const std::string prefix = kPrefix;
    if (last.size() <= prefix.size() + kPairIdDigits || last.compare(0, prefix.size(), prefix) != 0) return false;
    if (!isHexDigits(std::string_view(last).substr(prefix.size(), kPairIdDigits))) return false;
    const std::string suffix = last.substr(prefix.size() + kPairIdDigits);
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
    if (record.state == CommitRecord::State::kNone) return {};
    std::ostringstream text;
    text << kMagic << "\n";
    text << "pair " << record.pairId << "\n";
    text << "state " << (record.state == CommitRecord::State::kCommitted ? "committed" : "staged") << "\n";
    text << "primary " << toHex(record.primaryFolder) << "\n";
    for (const CommitRecord::Part& part : record.parts) {
        text << "part " << part.role << " " << toHex(part.folder) << " " << toHex(part.last) << " "
             << (part.hadOld ? 1 : 0) << " " << part.newFile.volume << " " << part.newFile.fileNumber << " "
             << part.size << " " << part.digest << "\n";
    }
    text << "end\n";
    return text.str();
}

CommitRecord parseCommitRecord(std::string_view text) {
    CommitRecord record;
    std::istringstream lines{std::string(text)};
    std::string line;
    if (!std::getline(lines, line) || line != kMagic) return record;
    std::string word, value;
    if (!std::getline(lines, line)) return record;
    std::istringstream pairLine(line);
    if (!(pairLine >> word >> value) || word != "pair" || value.size() != kPairIdDigits || !isHexDigits(value))
        return record;
    record.pairId = value;
    record.state = CommitRecord::State::kStaged;

    CommitRecord complete = record;
    bool committed = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        if (!(fields >> word)) return record;
        if (word == "end") {
            complete.state = committed ? CommitRecord::State::kCommitted : CommitRecord::State::kStaged;
            return complete;
        }
        if (word == "state") {
            if (!(fields >> value)) return record;
            committed = value == "committed";
        } else if (word == "primary") {
            if (!(fields >> value) || !fromHex(value, complete.primaryFolder)) return record;
        } else if (word == "part") {
            CommitRecord::Part part;
            std::string folder, last;
            int hadOld = 0;
            if (!(fields >> part.role >> folder >> last >> hadOld >> part.newFile.volume >> part.newFile.fileNumber >>
                  part.size >> part.digest) ||
                !validRole(part.role) || !fromHex(folder, part.folder) || !fromHex(last, part.last) ||
                part.last.empty())
                return record;
            part.hadOld = hadOld != 0;
            complete.parts.push_back(std::move(part));
        } else {
            return record;
        }
    }
    return record;  // cut short before "end"
}

}  // namespace kelvo
