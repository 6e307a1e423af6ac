// One output name given on the command line and the file it leads to.
#pragma once

#include <optional>
#include <string>

#include "fs/file_system.h"

namespace kelvo {

// How the file behind a name is written.
enum class WriteWay {
    kReplace,     // staged beside it and moved over it in one step
    kInPlace,     // opened by name and overwritten: a device, a FIFO, or a
                  // file in a folder where no file can be created
    kDescriptor,  // a descriptor the process already has (/dev/stdout,
                  // /dev/fd/N): written as it is open, appending if it appends
};

struct OutputTarget {
    std::string name;    // as given, for messages
    std::string path;    // the file written: links followed
    std::string folder;  // path's folder
    fs::FileStatus status;  // of path
    WriteWay way = WriteWay::kReplace;
    int descriptor = -1;  // for kDescriptor
};

// Follows the name's links to the file it names. False with errno when a
// folder on the way cannot be searched or the links loop, and EINVAL for a
// Windows name of a file's stream ("x.pem:s").
bool resolveOutputTarget(fs::FileSystem& files, const std::string& name, OutputTarget& target);

// True when both targets are one file that would be replaced or overwritten
// twice: the same file reached through links or mounts, or the same new name
// in the same folder. Two names of one device or FIFO are not: writing both
// loses nothing.
bool sameOutputFile(fs::FileSystem& files, const OutputTarget& first, const OutputTarget& second);

}  // namespace kelvo
