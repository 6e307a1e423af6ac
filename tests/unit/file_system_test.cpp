// The file-system interface's word at its edges, on the real platform:
// a read gives the whole file up to its limit and refuses anything longer,
// and a file written over by a settlement is never reached through a link.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fs/file_system.h"

namespace kelvo {
namespace {

// Gives each test an empty folder of its own making and removes it afterwards.
class FileSystemEdges : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::path(::testing::TempDir()) / "file_system_edges";
        // Clears what a run that ended before TearDown may have left under the same name.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string write(const std::string& last, const std::string& content) {
        const std::filesystem::path file = folder_ / last;
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the name is returned. Binary mode keeps "\n" one byte on Windows, which the size
        // rows rely on.
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    std::filesystem::path folder_;
};

TEST_F(FileSystemEdges, ReadGivesTheWholeFileUpToItsLimitAndRefusesMore) {
    const struct {
        const char* what;
        std::size_t size;
        std::size_t limit;
        bool whole;
    } rows[] = {
        {"empty", 0, 0, true},
        {"exactly the limit", 4, 4, true},
        {"one byte over", 5, 4, false},
        {"over, in the first block", 100, 4, false},
        {"many blocks, exactly the limit", 20000, 20000, true},
        {"many blocks, one byte over", 20001, 20000, false},
        {"far below the limit", 10, 1 << 20, true},
    };
    fs::FileSystem& files = fs::systemFileSystem();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string bytes(row.size, 'x');
        // A repeating alphabet instead of one letter, so that blocks joined in the wrong order or
        // read twice would generally show.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
        const std::string name = write("read.bin", bytes);
        fs::File file;
        ASSERT_TRUE(files.openForReading(name, file)) << std::strerror(errno);
        // The read must replace this text, not append to it; even the empty file has to leave an
        // empty string.
        std::string content = "left from before";
        // Cleared so that EFBIG below can only come from this read.
        errno = 0;
        EXPECT_EQ(files.read(file, content, row.limit), row.whole);
        if (row.whole) {
            EXPECT_EQ(content, bytes);
        } else {
            EXPECT_EQ(errno, EFBIG);
        }
    }
}

TEST_F(FileSystemEdges, WritingOverARegularFileNeverFollowsALink) {
    fs::FileSystem& files = fs::systemFileSystem();
    const std::string target = write("target.pem", "kept\n");
    fs::File file;
    ASSERT_TRUE(files.openRegularForWriting(target, file)) << std::strerror(errno);
    file.close();

    std::error_code linked;
    std::filesystem::create_symlink(target, folder_ / "link.pem", linked);
    // Making a symbolic link can be refused, as on Windows without the privilege for it; the
    // link's checks are then skipped and the rest still runs.
    if (!linked) {
        errno = 0;
        EXPECT_FALSE(files.openRegularForWriting((folder_ / "link.pem").string(), file));
        EXPECT_EQ(errno, ELOOP);
    }
    std::filesystem::create_directory(folder_ / "folder");
    // Only the refusal is checked for a folder, not which error it gives.
    EXPECT_FALSE(files.openRegularForWriting((folder_ / "folder").string(), file));
    // Opening alone must not truncate: the first open succeeded and wrote nothing, so the content
    // has to survive that as well as the attempt through the link.
    std::ifstream kept(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n");
}

}  // namespace
}  // namespace kelvo
