/*
 * Turns a commit record into line-based text and back, and builds and recognises the names of the
 * program's own files. formatCommitRecord writes a magic line, the pair id, the other fields, one
 * line per part and a closing "end"; parseCommitRecord walks those lines and gives a record only
 * once it meets that end. Names and file bytes travel as hex, contents as size and digest, so
 * writer and reader must change together. Nothing is kept between calls, and memory running out
 * while streaming or hashing leaves as std::bad_alloc.
 */
#include "output/commit_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <new>
#include <utility>

#include <openssl/evp.h>

namespace kelvo {

namespace {

constexpr const char* kPrefix = ".kelvo_certificates-";
constexpr size_t kPairIdDigits = 16;
// Compared as the whole first line, so text that starts with any other number or wording is no
// record.
constexpr const char* kMagic = "kelvo_certificates journal 5";

// Lower case only, as toHex writes it. Empty text passes, so callers that need a length check it
// themselves.
bool isHexDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Names and folders are written as hex: any byte a file system allows
// (blanks, line breaks) survives the line format.
std::string toHex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would index before the table; byte 0xC3 becomes "c3".
    for (const unsigned char c : bytes) {
        text += kHex[c >> 4];
        text += kHex[c & 0xf];
    }
    return text;
}

bool fromHex(std::string_view text, std::string& bytes) {
    if (text.size() % 2 != 0 || !isHexDigits(text)) return false;
    // Relies on isHexDigits having passed: digits sort before letters, so one comparison tells
    // them apart. "2f" gives 2 * 16 + 15 = 47, a slash.
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) bytes += static_cast<char>(value(text[i]) * 16 + value(text[i + 1]));
    return true;
}

bool validRole(const std::string& role) { return role == "crt" || role == "key"; }

// An empty field is "-": the line format has no empty words.
std::string hexField(std::string_view bytes) { return bytes.empty() ? "-" : toHex(bytes); }

// "-" is not a hex digit, so the mark for empty can't be mistaken for data.
bool fromHexField(std::string_view text, std::string& bytes) {
    if (text == "-") {
        bytes.clear();
        return true;
    }
    return fromHex(text, bytes);
}

// A content as one word: "-" for no file, else "SIZE:SHA256".
std::string contentField(const Content& content) {
    if (!content.present) return "-";
    return std::to_string(content.size) + ":" +
           toHex(std::string_view(reinterpret_cast<const char*>(content.digest.data()), content.digest.size()));
}

bool fromContentField(const std::string& text, Content& content) {
    content = Content{};
    if (text == "-") return true;
    const size_t colon = text.find(':');
    // The largest 64-bit size has 20 digits. A 20-digit number can still be too large, which the
    // ERANGE test below catches.
    if (colon == std::string::npos || colon == 0 || colon > 20) return false;
    const std::string size = text.substr(0, colon);
    if (!std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::string digest;
    if (!fromHex(std::string_view(text).substr(colon + 1), digest) || digest.size() != content.digest.size())
        return false;
    // strtoull leaves errno alone on success, so an ERANGE left from an earlier call would refuse
    // a good size.
    errno = 0;
    content.size = std::strtoull(size.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    std::copy(digest.begin(), digest.end(), content.digest.begin());
    // Set last, so a refused field leaves the content marked as absent.
    content.present = true;
    return true;
}

// A stream turns memory running out into its bad state and goes on; a
// record written or read that way would be cut short and taken for no
// record. These streams pass it on as std::bad_alloc instead.
template <class Stream>
Stream& passingFailuresOn(Stream& stream) {
    // Only badbit throws. Reaching the end or finding no word still shows as a failed read, which
    // the parser answers with nothing.
    stream.exceptions(std::ios::badbit);
    return stream;
}

// A name inside its folder, as the record's own writer gives it: no
// separator, no "." or "..", and not one of the program's own names.
bool plainLastName(const std::string& last) {
    // Both separators are refused on every platform, and a NUL would end the name early in a C
    // call.
    return !last.empty() && last != "." && last != ".." && last.find_first_of("/\\") == std::string::npos &&
           last.find('\0') == std::string::npos && !isReservedName(last);
}

}  // namespace

// For id 0123456789abcdef and role crt this gives ".kelvo_certificates-0123456789abcdef.crt.new".
// isReservedName must know each suffix made here and in backupName.
std::string stagedName(const std::string& pairId, const std::string& role) {
    return kPrefix + pairId + "." + role + ".new";
}

std::string backupName(const std::string& pairId, const std::string& role) {
    return kPrefix + pairId + "." + role + ".old";
}

bool isReservedName(std::string_view last) {
    if (last == kLockFileName || last == kJournalFileName) return true;
    const std::string_view prefix = kPrefix;
    // The length test comes first so that the substr calls below stay in range; a name that ends
    // right after the id has no suffix and is not reserved.
    if (last.size() <= prefix.size() + kPairIdDigits || last.substr(0, prefix.size()) != prefix) return false;
    if (!isHexDigits(last.substr(prefix.size(), kPairIdDigits))) return false;
    const std::string_view suffix = last.substr(prefix.size() + kPairIdDigits);
    return suffix == ".tmp" || suffix == ".crt.new" || suffix == ".crt.old" || suffix == ".key.new" ||
           suffix == ".key.old";
}

Content contentOf(std::string_view bytes) {
    Content content;
    unsigned int length = 0;
    // SHA-256 cannot fail on bytes in memory but by memory running out.
    if (EVP_Digest(bytes.data(), bytes.size(), content.digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != content.digest.size())
        throw std::bad_alloc();
    // An empty file is present with size 0, which keeps it distinct from no file.
    content.present = true;
    content.size = bytes.size();
    return content;
}

bool holds(std::string_view bytes, const Content& content) {
    // The size is compared first, so bytes of another length are never hashed. An absent content
    // matches nothing, not even empty bytes.
    return content.present && bytes.size() == content.size && contentOf(bytes).digest == content.digest;
}

std::string formatCommitRecord(const CommitRecord& record) {
    std::ostringstream text;
    passingFailuresOn(text) << kMagic << "\n";
    text << "pair " << record.pairId << "\n";
    text << "state " << (record.state == CommitRecord::State::kCommitted ? "committed" : "staged") << "\n";
    text << "primary " << hexField(record.primaryFolder) << "\n";
    text << "here " << hexField(record.here) << "\n";
    for (const CommitRecord::Part& part : record.parts) {
        // Eight words follow "part", none of them empty, since the reader splits at blanks. A new
        // file /tmp/a.pem of 3 bytes starts "part crt 2f746d70 612e70656d renamed - 3:" and then
        // has its digest.
        text << "part " << part.role << " " << hexField(part.folder) << " " << hexField(part.last) << " "
             << (part.renamed ? "renamed" : "in-place") << " " << contentField(part.old) << " "
             << contentField(part.made) << " " << hexField(part.oldContent) << " " << hexField(part.newContent)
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
    // The id becomes part of file names, so only 16 hex digits are let through.
    if (!(passingFailuresOn(pairLine) >> word >> value) || word != "pair" || value.size() != kPairIdDigits ||
        !isHexDigits(value))
        return std::nullopt;
    record.pairId = value;
    bool stateSeen = false;
    // After the two fixed lines the order is free until "end"; a blank or unknown line refuses the
    // whole text.
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        if (!(passingFailuresOn(fields) >> word)) return std::nullopt;
        if (word == "end") {
            // A state must have been given, since the default would otherwise pass for a recorded
            // one. A staged record may have no parts, a committed one may not.
            if (!stateSeen || (record.state == CommitRecord::State::kCommitted && record.parts.empty()))
                return std::nullopt;
            return record;
        }
        if (word == "state") {
            if (!(fields >> value) || (value != "committed" && value != "staged")) return std::nullopt;
            record.state = value == "committed" ? CommitRecord::State::kCommitted : CommitRecord::State::kStaged;
            stateSeen = true;
        } else if (word == "primary" || word == "here") {
            if (!(fields >> value) || !fromHexField(value, word == "here" ? record.here : record.primaryFolder))
                return std::nullopt;
        } else if (word == "part") {
            CommitRecord::Part part;
            std::string folder, last, way, old, made, oldContent, newContent;
            // The checks run left to right: words are read before they are decoded, and names are
            // judged decoded, because hex would hide a separator. The old content may be absent,
            // the made one may not.
            if (!(fields >> part.role >> folder >> last >> way >> old >> made >> oldContent >> newContent) ||
                !validRole(part.role) || (way != "renamed" && way != "in-place") ||
                !fromHexField(folder, part.folder) || part.folder.empty() || !fromHexField(last, part.last) ||
                !plainLastName(part.last) || !fromContentField(old, part.old) ||
                !fromContentField(made, part.made) || !part.made.present ||
                !fromHexField(oldContent, part.oldContent) || !fromHexField(newContent, part.newContent))
                return std::nullopt;
            part.renamed = way == "renamed";
            record.parts.push_back(std::move(part));
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;  // cut short before "end"
}

}  // namespace kelvo
