// The record of one commit of the output pair, as its journal file holds
// it (journal.h), and the names of the files a pair reserves beside its
// targets. Pure: no file is touched here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/file_system.h"

namespace kelvo {

struct CommitRecord {
    enum class State {
        kStaged,     // files of the pair may exist beside the targets; no target was touched
        kCommitted,  // every new file was whole on the disk; targets may be touched
    };
    // One file of the pair.
    struct Part {
        std::string role;    // "crt" or "key": part of the names of its files
        std::string folder;  // absolute
        std::string last;    // the target's name in folder
        // Moved into place from its staged file; otherwise written in place
        // over the target, whose old bytes the record keeps.
        bool renamed = true;
        bool hadOld = false;       // the target existed (renamed: its backup was made)
        fs::FileIdentity oldFile;  // renamed: the backup; in place: the target itself
        fs::FileIdentity newFile;  // renamed: the staged file
        // The new content: recovery moves a staged file into place (or takes
        // a file written in place as new) only when it is whole, so the
        // record need not wait for the staged files' flush.
        std::uint64_t size = 0;
        std::uint64_t digest = 0;
        std::string oldContent;  // in place: the bytes put back when the commit is undone
    };

    State state = State::kStaged;
    std::string pairId;         // 16 hex digits, in the names of the pair's files
    std::string primaryFolder;  // absolute; its journal decides a commit that spans two folders
    std::vector<Part> parts;
};

std::string formatCommitRecord(const CommitRecord& record);

// Reads what formatCommitRecord wrote; nothing for any other text, a record
// cut short included.
std::optional<CommitRecord> parseCommitRecord(std::string_view text);

// A checksum of a file's content (64-bit FNV-1a): it tells a file that a
// crash cut short from a whole one. Not a defence against anyone: a journal
// is trusted only by its owner (journal.h).
std::uint64_t contentDigest(std::string_view content);

// The names of a pair's files in a folder: the staged new file and the
// backup of the file it replaces.
std::string stagedName(const std::string& pairId, const std::string& role);
std::string backupName(const std::string& pairId, const std::string& role);

inline constexpr const char* kLockFileName = ".kelvo_certificates.lock";
inline constexpr const char* kJournalFileName = ".kelvo_certificates.journal";

// True for a name the program keeps for its own files in an output folder:
// the lock, the journal, a pair's staged and backup files (and the single
// temporary files of earlier versions). An output name is never one.
bool isReservedName(std::string_view last);

}  // namespace kelvo
