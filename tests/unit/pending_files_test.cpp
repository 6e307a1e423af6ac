// The table of files an interruption removes: every noted file goes, a
// forgotten one stays, and a name that does not fit is refused, never cut
// short or dropped in silence.
#include <string>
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

}  // namespace
}  // namespace kelvo
