// The two output files. A plain file is written under a temporary name in its
// folder and moved over its name only when the whole run has succeeded, so a
// failed or interrupted run leaves both names as they were and a finished one
// leaves a key beside the certificate that belongs to it. What cannot be
// replaced (a device, a FIFO, a file in a folder where no file can be
// created) is written in place at that same moment, as a plain write would.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <string_view>

#include "output/file_system.h"

namespace kelvo {

enum class FileAccess { kOwnerOnly, kShared };

// One name given on the command line and the file it leads to.
struct OutputTarget {
    std::string name;      // as given, for messages
    std::string path;      // the file written: links followed
    std::string folder;    // path's folder
    fs::FileStatus status;  // of path
    bool inPlace = false;  // a device or FIFO, reached through the name itself
};

// Follows the name's links to the file it names. False with errno when a
// folder on the way cannot be searched or the links loop.
bool resolveOutputTarget(const std::string& name, OutputTarget& target);

// True when both targets are one file: the same file reached through links or
// mounts, or the same name in the same folder.
bool sameOutputFile(const OutputTarget& first, const OutputTarget& second);

// Takes the lock of the folders the targets are written in, waiting up to
// limit for another run to finish, then removes the temporary files that a
// run which died there left behind. False with errno EWOULDBLOCK when
// another run still holds a lock, naming its target in busyName.
bool lockOutputFolders(const OutputTarget& first, const OutputTarget& second,
                       std::chrono::milliseconds limit, std::string& busyName);

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // removes the temporary file unless committed

    // Creates the temporary file beside the target, or opens the target that
    // is written in place. False with errno; for a key written in place that
    // cannot be made owner-only, reason says so.
    bool prepare(const OutputTarget& target, FileAccess access, std::string& reason);

    // A temporary file takes the content now and is flushed to the disk; a
    // target written in place keeps it until commitOutputPair.
    // In the second case content must stay until then (the key's text is the
    // caller's, in its secure memory).
    bool write(std::string_view content);

    const std::string& name() const { return target_.name; }

private:
    friend bool commitOutputPair(OutputFile&, OutputFile&, const OutputFile*&);
    bool writeInPlace();

    OutputTarget target_;
    std::string temporary_;  // empty when written in place
    fs::File file_;
    std::string_view pending_;  // content of a target written in place
    bool committed_ = false;
};

// Puts both files in place: in-place targets are written, then the temporary
// files are moved over their names, with interruptions held back, so a
// caught interruption finds both old or both new. False with errno and the
// file that failed; then no temporary file was moved.
bool commitOutputPair(OutputFile& first, OutputFile& second, const OutputFile*& failed);

// Removes every temporary file of this process that is not yet in place. For
// the interruption handler: holds interruptions back for good, so it never
// returns control to a commit. Safe on any thread; never returns an error.
void discardTemporaryFiles();

// Held while temporary files are created, moved or removed, so that an
// interruption (handled on another thread) sees a consistent set.
class InterruptionHold {
public:
    InterruptionHold();
    ~InterruptionHold();
    InterruptionHold(const InterruptionHold&) = delete;
    InterruptionHold& operator=(const InterruptionHold&) = delete;
};

// True for a name this program gives its temporary files.
bool isTemporaryName(const std::string& last);

}  // namespace kelvo
