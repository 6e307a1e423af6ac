// The two styles of file names, checked on every platform: what each takes
// as one entry, where a name's folder ends, and which Windows names reach a
// stream of a file instead of the file.
#include <string>

#include <gtest/gtest.h>

#include "fs/path_names.h"

namespace kelvo::path {
namespace {

TEST(PathNames, SplitAndJoinKeepRootsAndDrives) {
    const struct {
        Style style;
        const char* name;
        const char* folder;
        const char* last;
        bool absolute;
    } cases[] = {
        {Style::kPosix, "k.pem", ".", "k.pem", false},
        {Style::kPosix, "/k.pem", "/", "k.pem", true},
        {Style::kPosix, "out/k.pem", "out", "k.pem", false},
        {Style::kPosix, "out\\k.pem", ".", "out\\k.pem", false},  // a backslash is part of a POSIX name
        {Style::kWindows, "out\\k.pem", "out", "k.pem", false},
        {Style::kWindows, "out/k.pem", "out", "k.pem", false},
        {Style::kWindows, "C:\\k.pem", "C:\\", "k.pem", true},
        {Style::kWindows, "C:k.pem", "C:", "k.pem", false},  // the current folder of drive C
        {Style::kWindows, "\\k.pem", "\\", "k.pem", true},
        {Style::kWindows, "\\\\server\\share\\k.pem", "\\\\server\\share", "k.pem", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.style == Style::kPosix ? "posix " : "windows ") + c.name);
        const Split split = splitName(c.name, c.style);
        EXPECT_EQ(split.folder, c.folder);
        EXPECT_EQ(split.last, c.last);
        EXPECT_EQ(isAbsolute(c.name, c.style), c.absolute);
        // Joined again, the name reaches the same entry.
        const Split again = splitName(joinName(split.folder, split.last, c.style), c.style);
        EXPECT_EQ(again.folder, split.folder);
        EXPECT_EQ(again.last, split.last);
    }
}

// Windows creates one entry for names that differ in ASCII case or in
// trailing dots and blanks; POSIX keeps every byte. Case beyond ASCII is
// the file system's table (FileSystem::sameEntryName, tested on Windows).
TEST(PathNames, SameLastNameAsEachStyleCreatesEntries) {
    const struct {
        const char* first;
        const char* second;
        bool windows;
        bool posix;
    } cases[] = {
        {"x.pem", "x.pem", true, true},
        {"x.pem", "X.PEM", true, false},
        {"x.pem", "x.pem.", true, false},
        {"x.pem", "x.pem ", true, false},
        {"x.pem", "X.pem. . ", true, false},
        {"x.pem", " x.pem", false, false},  // leading blanks stay
        {"x.pem", "x.pem..pem", false, false},
        {"x.pem", "x.pe", false, false},
        {"x", "x.", true, false},
        {"..", ".", false, false},  // "." and ".." are not trimmed to nothing
        {"\xc3\x89.pem", "\xc3\xa9.pem", false, false},  // É and é: not by this table
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.first + "\" / \"" + c.second + "\"");
        EXPECT_EQ(sameLastName(c.first, c.second, Style::kWindows), c.windows);
        EXPECT_EQ(sameLastName(c.second, c.first, Style::kWindows), c.windows);
        EXPECT_EQ(sameLastName(c.first, c.second, Style::kPosix), c.posix);
    }
    EXPECT_EQ(storedLastName("x.pem. ", Style::kWindows), "x.pem");
    EXPECT_EQ(storedLastName("...", Style::kWindows), "");  // no name left: the system refuses to create it
    EXPECT_EQ(storedLastName("x.pem. ", Style::kPosix), "x.pem. ");
}

TEST(PathNames, StreamNamesAreToldFromDrivesAndPrefixes) {
    const struct {
        const char* name;
        bool stream;
    } cases[] = {
        {"x.pem", false},
        {"C:\\out\\x.pem", false},
        {"C:x.pem", false},
        {"c:/out/x.pem", false},
        {"\\\\?\\C:\\out\\x.pem", false},
        {"\\\\.\\C:\\out\\x.pem", false},
        {"\\\\server\\share\\x.pem", false},
        {"\\\\.\\pipe\\kelvo", false},
        {"x.pem:s", true},
        {"x.pem::$DATA", true},
        {"x.pem:", true},
        {"C:\\out\\x.pem:s", true},
        {"C:x.pem:s", true},
        {"\\\\?\\C:\\out\\x.pem:s", true},
        {"out:s\\x.pem", true},  // a folder's stream
        {"1:x.pem", true},       // no drive: a stream of the file "1"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(namesStream(c.name, Style::kWindows), c.stream);
        EXPECT_FALSE(namesStream(c.name, Style::kPosix));
    }
}

// A drive's administrative share names the drive's folder; whether it is
// this machine's is for the files to confirm.
TEST(PathNames, AdministrativeSharesNameTheirDrive) {
    const struct {
        const char* name;
        const char* drive;
    } cases[] = {
        {"\\\\localhost\\c$\\keys\\web", "C:\\keys\\web"},
        {"\\\\127.0.0.1\\D$\\keys", "D:\\keys"},
        {"//host/e$/keys", "E:\\keys"},
        {"\\\\host\\c$", "C:\\"},
        {"\\\\host\\c$\\", "C:\\"},
        {"\\\\host\\share\\keys", ""},    // an ordinary share: its folder is the server's to know
        {"\\\\host\\cd$\\keys", ""},      // not a drive's share
        {"\\\\host\\1$\\keys", ""},
        {"\\\\host\\c$keys", ""},
        {"\\\\\\c$\\keys", ""},           // no server
        {"C:\\keys", ""},
        {"\\keys\\c$\\x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(driveOfAdministrativeShare(c.name), c.drive);
    }
}

}  // namespace
}  // namespace kelvo::path
