// The record of a commit of the output pair, kept in each output folder's
// lock file while the commit is under way, and its text form. Pure: no
// file is touched here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/file_system.h"

namespace kelvo {

struct CommitRecord {
    enum class State {
        kNone,       // no commit under way (an empty lock file)
        kStaged,     // files of the pair may exist beside the targets; no target was touched
        kCommitted,  // both new files were complete on the disk; targets may be touched
    };
    // One file of the pair that is moved into place.
    struct Part {
        std::string role;    // "crt" or "key": part of the names of its files
        std::string folder;  // absolute
        std::string last;    // the target's name in folder
        bool hadOld = false;  // the target existed, and a backup of it was made
        fs::FileIdentity newFile;
        // The new file's content: recovery moves a staged file into place
        // only when it is whole, so the record need not wait for its flush.
        std::uint64_t size = 0;
        std::uint64_t digest = 0;
    };

    State state = State::kNone;
    std::string pairId;         // 16 hex digits, in the names of the pair's files
    std::string primaryFolder;  // absolute; its record decides a commit that spans two folders
    std::vector<Part> parts;
};

std::string formatCommitRecord(const CommitRecord& record);

// A checksum of a file's content (64-bit FNV-1a): it tells a staged file
// that a crash cut short from a whole one. Not a defence against anyone:
// records are trusted only from this user's own lock files.
std::uint64_t contentDigest(std::string_view content);

// Reads what formatCommitRecord wrote. Anything else, also a record cut
// short, reads as kStaged when its pair id can be read (a commit that never
// got as far as its record) and as kNone otherwise.
CommitRecord parseCommitRecord(std::string_view text);

// The names of a pair's files in a folder: the staged new file and the
// backup of the file it replaces.
std::string stagedName(const std::string& pairId, const std::string& role);
std::string backupName(const std::string& pairId, const std::string& role);

// True for a name this program gives its files beside the targets (also
// the single temporary files of earlier versions).
bool isPairFileName(const std::string& last);

inline constexpr const char* kLockFileName = ".kelvo_certificates.lock";

}  // namespace kelvo
