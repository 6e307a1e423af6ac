// The table of files an interruption removes: every noted file goes, a
// forgotten one stays, and a name that does not fit is refused, never cut
// short or dropped in silence.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process/pending_files.h"
#include "tests/support/files.h"

namespace kelvo {
namespace {

using test::fs::path;

TEST(PendingFiles, RemovesWhatIsNotedAndRefusesWhatDoesNotFit) {
    const path folder = test::makeTemporaryDirectory("kelvo-pending-");
    std::vector<std::string> names;
    for (int i = 0; i <= kPendingFileSlots; ++i) {
        names.push_back((folder / ("file" + std::to_string(i))).string());
        test::writeFile(names.back(), "pending\n");
    }
    const std::string longest = (folder / std::string(kPendingNameBytes, 'n')).string();
    {
        InterruptionHold hold;
        EXPECT_FALSE(notePendingFile(longest)) << "a name longer than any the system accepts";
        for (int i = 0; i < kPendingFileSlots; ++i) EXPECT_TRUE(notePendingFile(names[i])) << names[i];
        EXPECT_FALSE(notePendingFile(names.back())) << "a full table took one more name";
        forgetPendingFile(names.front());
    }
    removePendingFilesNow();

    EXPECT_TRUE(test::fs::exists(names.front())) << "a forgotten file was removed";
    for (int i = 1; i < kPendingFileSlots; ++i) EXPECT_FALSE(test::fs::exists(names[i])) << names[i];
    EXPECT_TRUE(test::fs::exists(names.back())) << "a refused name was noted after all";
    {
        InterruptionHold hold;
        for (const std::string& name : names) forgetPendingFile(name);
    }
    test::fs::remove_all(folder);
}

// The end of a closing console may wait for a hold only so long: a hold
// that ends in time lets the files go, one that lasts longer leaves them as
// a crash would (the commit may be halfway). Each row ends its process,
// since the removal holds interruptions back for good.
TEST(PendingFilesDeathTest, BoundedRemovalWaitsForAHoldOnlyAsLongAsItMay) {
#if GTEST_HAS_DEATH_TEST
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        int holdMilliseconds;
        int waitMilliseconds;
        bool removed;
    } rows[] = {{"hold ends in time", 100, 5000, true}, {"hold outlasts the wait", 5000, 200, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const path folder = test::makeTemporaryDirectory("kelvo-pending-");
        const std::string name = (folder / "staged").string();
        test::writeFile(name, "pending\n");
        EXPECT_EXIT(
            {
                std::thread commit([&] {
                    InterruptionHold hold;
                    notePendingFile(name);
                    std::this_thread::sleep_for(std::chrono::milliseconds(row.holdMilliseconds));
                });
                commit.detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the hold has begun
                const bool removed = removePendingFilesWithin(std::chrono::milliseconds(row.waitMilliseconds));
                std::_Exit(removed == row.removed && test::fs::exists(name) != row.removed ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        test::fs::remove_all(folder);
    }
#else
    GTEST_SKIP() << "no death tests on this platform";
#endif
}

}  // namespace
}  // namespace kelvo
