// The rules of who may do what to the pair's files: one table each, as
// every platform and the model file system apply them.
#include <gtest/gtest.h>

#include "output/access_policy.h"

namespace kelvo {
namespace {

// A regular file with a fixed owner and group, so that a test varies only the mode and whether the
// user owns it.
fs::FileStatus withMode(std::uint32_t mode, bool ownedByUser = false) {
    fs::FileStatus status;
    status.kind = fs::FileKind::kRegular;
    status.mode = mode;
    status.owner = 1001;
    status.group = 50;
    status.ownedByUser = ownedByUser;
    return status;
}

TEST(AccessPolicy, OwnerOnlyIsNothingForGroupOrOthers) {
    const struct {
        std::uint32_t mode;
        bool ownerOnly;
    } rows[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false}, {0610, false}, {0601, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        EXPECT_EQ(isOwnerOnly(withMode(row.mode)), row.ownerOnly);
        // Adds the set-user-id bit before narrowing, so 0640 goes in as 04640; the narrowed mode
        // must count as owner-only for each row, including those that were too open.
        EXPECT_TRUE(isOwnerOnly(withMode(ownerOnlyMode(row.mode | 04000))));
        EXPECT_EQ(ownerOnlyMode(row.mode) & 0700, row.mode & 0700) << "the owner keeps what it had";
    }
}

// Without the sticky bit the folder's mode alone decides here. With it, one of three things is
// enough: owning the file, owning the folder or being an administrator. Each has a row where it is
// the only one set.
TEST(AccessPolicy, AStickyFolderLetsOnlyOwnersAndAdministratorsReplace) {
    const struct {
        const char* what;
        std::uint32_t folderMode;
        bool folderMine, targetMine, administrator, may;
    } rows[] = {
        {"a plain folder", 0755, false, false, false, true},
        {"sticky, another user's file", 01777, false, false, false, false},
        {"sticky, the user's own file", 01777, false, true, false, true},
        {"sticky, the user's own folder", 01777, true, false, false, true},
        {"sticky, as an administrator", 01777, false, false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::FileStatus folder = withMode(row.folderMode, row.folderMine);
        folder.kind = fs::FileKind::kDirectory;
        // The target's mode is 0644 throughout, so a different answer comes from the folder, the
        // ownership or the administrator flag.
        EXPECT_EQ(mayReplace(folder, withMode(0644, row.targetMine), row.administrator), row.may);
    }
}

// A shared file keeps its permission bits but not set-id bits: 06755 becomes 0755. An owner-only
// file may keep at most group read, so 0660 becomes 0640. Access for others drops out, as in 0604
// to 0600, and a mode of 0000 is raised to 0600 so that the owner can use the file.
TEST(AccessPolicy, AReplacementKeepsWhatItsRoleAllows) {
    const struct {
        const char* what;
        fs::Access access;
        std::uint32_t replacedMode;
        bool administrator;
        std::uint32_t mode;
    } rows[] = {
        {"a certificate keeps its mode", fs::Access::kShared, 0644, false, 0644},
        {"a certificate loses set-id bits", fs::Access::kShared, 06755, false, 0755},
        {"a key readable by its group stays so", fs::Access::kOwnerOnly, 0640, false, 0640},
        {"a key readable by others is owner-only", fs::Access::kOwnerOnly, 0604, false, 0600},
        {"a key writable by its group keeps only the read", fs::Access::kOwnerOnly, 0660, false, 0640},
        {"a key of no access is owner-only", fs::Access::kOwnerOnly, 0000, false, 0600},
        {"an administrator keeps the owner too", fs::Access::kOwnerOnly, 0644, true, 0640},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::FileStatus replaced = withMode(row.replacedMode);
        const fs::FileSystem::GivenAccess given = replacementAccess(row.access, replaced, row.administrator);
        EXPECT_EQ(given.mode, row.mode);
        // The group has to carry over along with the mode, because a kept group read would
        // otherwise admit a different group.
        EXPECT_EQ(given.group, replaced.group);
        EXPECT_EQ(given.keepOwner, row.administrator);
        // The owner is compared only where it is to be kept; in the other rows its value is left
        // open.
        if (row.administrator) EXPECT_EQ(given.owner, replaced.owner);
    }
}

}  // namespace
}  // namespace kelvo
