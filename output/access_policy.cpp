/*
 * Answers access questions by bit tests on the status passed in, so an answer is only as current
 * as that status.
 */
#include "output/access_policy.h"

namespace kelvo {

namespace {

constexpr std::uint32_t kSticky = 01000;
constexpr std::uint32_t kGroupRead = 0040;

}  // namespace

bool isOwnerOnly(const fs::FileStatus& status) { return (status.mode & 077) == 0; }

// The setuid, setgid and sticky bits stay: 04755 becomes 04700.
std::uint32_t ownerOnlyMode(std::uint32_t mode) { return mode & 07700; }

bool mayReplace(const fs::FileStatus& folder, const fs::FileStatus& target, bool administrator) {
    if ((folder.mode & kSticky) == 0) return true;
    return administrator || target.ownedByUser || folder.ownedByUser;
}

fs::FileSystem::GivenAccess replacementAccess(fs::Access access, const fs::FileStatus& replaced, bool administrator) {
    fs::FileSystem::GivenAccess given;
    // A key replacing a 0644 file gets 0640; for other files the mask drops the setuid, setgid and
    // sticky bits.
    given.mode = access == fs::Access::kOwnerOnly ? 0600 | (replaced.mode & kGroupRead) : replaced.mode & 0777;
    given.keepOwner = administrator;
    given.owner = replaced.owner;
    given.group = replaced.group;
    return given;
}

}  // namespace kelvo
