// An output file that is written under a temporary name in its target's
// directory and moved over the target only when the whole run succeeded, so
// a failed run never leaves a half-written file or a key beside a
// certificate that does not match it.
#pragma once

#include <cstdio>
#include <string>

namespace kelvo {

enum class FileAccess { kOwnerOnly, kShared };

class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();  // closes and removes the temporary file unless committed

    // Creates the temporary file, owner-only or with the user's default
    // permissions. False with errno set when it cannot be created, also when
    // target is a directory.
    bool create(const std::string& target, FileAccess access);

    // The open temporary file, written in binary mode (LF line ends).
    std::FILE* file() const { return file_; }

    // Flushes the data to the disk and closes the file; false with errno set.
    bool finish();

    // Moves the finished file over its target; false with errno set, and
    // then the target is as it was. What the target held is kept under a
    // name of its own until the object goes, so that undoCommit() can put
    // it back.
    bool commit();

    // Puts back what the target held before commit(), or removes the target
    // when there was none: the other file of the pair could not be
    // committed. False when that fails.
    bool undoCommit();

private:
    std::string target_;
    std::string temporary_;
    std::string previous_;  // the replaced file, while it is kept
    std::FILE* file_ = nullptr;
    bool committed_ = false;
};

// True when both names lead to the same directory entry, however they are
// spelled ("k.pem", "./k.pem", "dir/../k.pem").
bool nameSameEntry(const std::string& first, const std::string& second);

}  // namespace kelvo
