// Who may do what to the pair's files, as plain rules over what the
// file-system interface reports: the platforms' calls and the model file
// system in the tests apply these, never a copy of them.
#pragma once

#include <cstdint>

#include "fs/file_system.h"

namespace kelvo {

// Nothing for group or others (on Windows 0600 stands for an access list
// of the user, SYSTEM and Administrators alone).
bool isOwnerOnly(const fs::FileStatus& status);
// The mode bits of a file made owner-only: what group and others had goes.
std::uint32_t ownerOnlyMode(std::uint32_t mode);

// Whether a file may be moved over target in folder: in a sticky folder
// only by the target's owner, the folder's, or an administrator.
bool mayReplace(const fs::FileStatus& folder, const fs::FileStatus& target, bool administrator);

// What a new file that replaces another is given of the replaced one's
// access (POSIX): a certificate keeps its mode bits, a key is owner-only
// and keeps only its group's read access (a service reading its key
// through a group), both keep their group (where the system lets the user
// give it), and under an administrator their owner.
fs::FileSystem::GivenAccess replacementAccess(fs::Access access, const fs::FileStatus& replaced, bool administrator);

}  // namespace kelvo
