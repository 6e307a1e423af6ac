// Whose a Windows file is, decided from the SIDs the system reports: the
// rule that decides which lock files and leftovers a run trusts, with the
// platform's answers written out (Wine shows no owner but the user's).
#include <string>

#include <gtest/gtest.h>

#include "fs/file_system.h"

namespace kelvo::fs {
namespace {

TEST(FileOwner, TheUserAndWhileElevatedTheAdministratorsOwnTheRunsFiles) {
    const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
    const std::string otherUser = "S-1-5-21-1004336348-1177238915-682003330-1002";
    const std::string administrators = "S-1-5-32-544";
    const struct {
        const char* what;
        std::string owner;
        std::string user;
        bool elevated;
        bool owned;
    } cases[] = {
        {"the user's file", user, user, false, true},
        {"the user's file, elevated", user, user, true, true},
        {"another user's file", otherUser, user, false, false},
        {"another user's file, elevated", otherUser, user, true, false},
        {"an elevated administrator's file, this run not elevated", administrators, user, false, false},
        {"an elevated administrator's file, this run elevated", administrators, user, true, true},
        {"SYSTEM's file", "S-1-5-18", user, true, false},
        {"owned by Users", "S-1-5-32-545", user, true, false},
        {"a SID that only starts like the user's", user + "0", user, false, false},
        {"owner unreadable", "", user, true, false},
        {"token unreadable", user, "", false, false},
        {"neither readable", "", "", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ownerIsUser(c.owner, c.user, c.elevated), c.owned);
    }
}

}  // namespace
}  // namespace kelvo::fs
