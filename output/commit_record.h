// The record of one commit of the output pair, as its journal file holds
// it (journal.h), and the names of the files a pair reserves beside its
// targets. Pure: no file is touched here.
//
// What a file is, is what it holds: every file of a part is known by its
// size and SHA-256, never by its device and file numbers, which a volume
// attached again, a remount or a copy changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// A file's content as the record knows it: its size and SHA-256.
struct Content {
    bool present = false;  // false: there was no file
    std::uint64_t size = 0;
    std::array<unsigned char, 32> digest{};
    friend bool operator==(const Content& a, const Content& b) {
        return a.present == b.present && a.size == b.size && a.digest == b.digest;
    }
    friend bool operator!=(const Content& a, const Content& b) { return !(a == b); }
};

// The content of these bytes (SHA-256, computed by the crypto library).
Content contentOf(std::string_view bytes);
// Whether bytes are that content.
bool holds(std::string_view bytes, const Content& content);

struct CommitRecord {
    enum class State {
        kStaged,     // files of the pair may exist beside the targets; no target was touched
        kCommitted,  // every new file was whole on the disk; targets may be touched
    };
    // One file of the pair.
    struct Part {
        std::string role;    // "crt" or "key": part of the names of its files
        // The folder as the writing run named it: the journal's own folder
        // (here) is whatever this run reaches it by; another folder is
        // found again by this name, and recognised by what it holds.
        std::string folder;
        std::string last;    // the target's name in folder
        // Moved into place from its staged file; otherwise written in place
        // over the target, whose old and new bytes the record keeps.
        bool renamed = true;
        Content old;   // the target's content before the commit (not present: no file)
        Content made;  // the new content
        std::string oldContent;  // in place: the bytes put back when the commit is undone
        std::string newContent;  // in place: the bytes a settlement forward writes
    };

    State state = State::kStaged;
    std::string pairId;         // 16 hex digits, in the names of the pair's files
    std::string primaryFolder;  // as the writer named it; its journal decides a commit that spans two folders
    std::string here;           // the folder of the journal that holds this text, as the writer named it
    std::vector<Part> parts;
};

std::string formatCommitRecord(const CommitRecord& record);

// Reads what formatCommitRecord wrote; nothing for any other text, a record
// cut short included.
std::optional<CommitRecord> parseCommitRecord(std::string_view text);

// The names of a pair's files in a folder: the staged new file and the
// backup of the file it replaces.
std::string stagedName(const std::string& pairId, const std::string& role);
std::string backupName(const std::string& pairId, const std::string& role);

inline constexpr const char* kLockFileName = ".kelvo_certificates.lock";
inline constexpr const char* kJournalFileName = ".kelvo_certificates.journal";

// True for a name the program keeps for its own files in an output folder:
// the lock, the journal, a pair's staged and backup files (and the
// single temporary file ".kelvo_certificates-<id>.tmp"). An output name is
// never one.
bool isReservedName(std::string_view last);

}  // namespace kelvo
