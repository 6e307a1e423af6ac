#include "output/output_target.h"

#include <cerrno>
#include <utility>

#include "fs/path_names.h"

namespace kelvo {

namespace {

// Symbolic links followed before a name counts as a loop, as the system does.
constexpr int kLinkLimit = 40;

}  // namespace

bool resolveOutputTarget(fs::FileSystem& files, const std::string& name, OutputTarget& target) {
    target = OutputTarget{};
    target.name = name;
    if (name.empty()) {
        errno = ENOENT;  // as the system's open reports it
        return false;
    }
    // A stream of a file is not a file of its own: the key would be
    // written beside the file's content, where no reader of the file
    // looks, and the file would hold two parts of the pair at once.
    if (path::namesStream(name)) {
        errno = EINVAL;  // as Windows reports a name it cannot create a file by
        return false;
    }
    if (const std::optional<int> descriptor = path::ownDescriptorName(name)) {
        fs::File probe;
        if (!files.duplicate(*descriptor, probe) || !files.statusOf(probe, target.status)) return false;
        target.way = WriteWay::kDescriptor;
        target.descriptor = *descriptor;
        target.path = name;
        return true;
    }
    fs::FileStatus asSystemSees;
    if (!files.status(name, asSystemSees)) return false;

    std::string path = name;
    fs::FileStatus status = asSystemSees;
    for (int hops = 0; status.isLink; ++hops) {
        if (hops == kLinkLimit) {
            errno = ELOOP;
            return false;
        }
        std::string link;
        if (!files.readLink(path, link)) return false;
        if (!path::isAbsolute(link)) link = path::joinName(path::splitName(path).folder, link);
        path = std::move(link);
        if (!files.status(path, status)) return false;
    }
    target.folder = path::splitName(path).folder;
    target.path = path;
    target.status = status;

    // A device or FIFO, and a link that only the system can follow (a
    // per-process name of an open file that is not spelled as one), are
    // written through the name.
    const bool systemFollowsElsewhere =
        asSystemSees.kind != fs::FileKind::kMissing && asSystemSees.identity != status.identity;
    if (asSystemSees.kind == fs::FileKind::kOther || systemFollowsElsewhere) {
        target.way = WriteWay::kInPlace;
        target.path = name;
        target.status = asSystemSees;
    }
    return true;
}

bool sameOutputFile(fs::FileSystem& files, const OutputTarget& first, const OutputTarget& second) {
    const bool firstExists = first.status.kind != fs::FileKind::kMissing;
    const bool secondExists = second.status.kind != fs::FileKind::kMissing;
    if (firstExists || secondExists) {
        if (first.status.kind == fs::FileKind::kOther && second.status.kind == fs::FileKind::kOther) return false;
        return firstExists && secondExists && first.status.identity == second.status.identity;
    }
    // Two new names: one entry when the system would create one file for
    // both ("x.pem" and "X.PEM.", on Windows), in one folder.
    if (!files.sameEntryName(path::splitName(first.path).last, path::splitName(second.path).last)) return false;
    fs::FileStatus firstFolder, secondFolder;
    if (!files.status(first.folder, firstFolder) || !files.status(second.folder, secondFolder) ||
        firstFolder.kind == fs::FileKind::kMissing)
        return first.folder == second.folder;
    return firstFolder.identity == secondFolder.identity;
}

}  // namespace kelvo
