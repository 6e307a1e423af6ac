// The Windows side of the output files: the key file's access list, the
// write-through replacement and how its failures read.
#include "issue/staged_file.h"

#include "ca/ca_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

void writeAll(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

// A fresh directory per test, removed afterwards.
class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        directory_ = fs::path(::testing::TempDir()) / (std::string("kelvo-files-") + info->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    fs::path directory_;
};

// Wine keeps no access lists of its own: it turns them into Unix permission
// bits and back, so the protection flag does not survive there.
bool runningUnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<unsigned char> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    std::vector<unsigned char> sid(size);
    EXPECT_TRUE(CreateWellKnownSid(type, nullptr, sid.data(), &size));
    return sid;
}

std::vector<unsigned char> currentUserSid() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<unsigned char> buffer(512);
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size));
    CloseHandle(token);
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

TEST_F(WindowsFiles, KeyFileGrantsOnlyTheUserSystemAndAdministrators) {
    const fs::path key = directory_ / "k.pem";
    {
        StagedFile file;
        ASSERT_TRUE(file.create(key.string(), FileAccess::kOwnerOnly));
        ASSERT_GE(std::fputs("secret\n", file.file()), 0);
        ASSERT_TRUE(file.finish());
        ASSERT_TRUE(file.commit());
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoA(key.string().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);  // a null DACL would grant everyone everything

    const std::vector<unsigned char> allowed[] = {currentUserSid(), wellKnownSid(WinLocalSystemSid),
                                                  wellKnownSid(WinBuiltinAdministratorsSid)};
    bool userHasFullControl = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        void* entry = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &entry));
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;  // a deny entry grants nothing
        auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = &allow->SidStart;
        bool known = false;
        for (const auto& candidate : allowed)
            known = known || EqualSid(sid, const_cast<unsigned char*>(candidate.data()));
        EXPECT_TRUE(known) << "access granted to another account";
        if (EqualSid(sid, const_cast<unsigned char*>(allowed[0].data())) &&
            (allow->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS)
            userHasFullControl = true;
    }
    EXPECT_TRUE(userHasFullControl);
    if (!runningUnderWine()) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "entries of the directory would be inherited";
    }
    LocalFree(descriptor);
    EXPECT_EQ(test::readFileBytes(key.string()), "secret\n");
}

TEST_F(WindowsFiles, CommitReplacesTheTargetAndLeavesNoTemporaryFile) {
    const struct {
        const char* what;
        FileAccess access;
    } cases[] = {{"key", FileAccess::kOwnerOnly}, {"certificate", FileAccess::kShared}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = directory_ / c.what;
        writeAll(target, "old contents, longer than the new ones\n");
        {
            StagedFile file;
            ASSERT_TRUE(file.create(target.string(), c.access));
            std::fputs("new\n", file.file());
            ASSERT_TRUE(file.finish());
            // untouched until the commit
            EXPECT_EQ(test::readFileBytes(target.string()), "old contents, longer than the new ones\n");
            ASSERT_TRUE(file.commit());
        }
        EXPECT_EQ(test::readFileBytes(target.string()), "new\n");  // binary: no CR added
    }
    EXPECT_EQ(namesIn(directory_), (std::vector<std::string>{"certificate", "key"}));
}

TEST_F(WindowsFiles, FailedReplacementKeepsTheTargetAndSetsErrno) {
    const fs::path target = directory_ / "c.crt";
    writeAll(target, "in use\n");
    // Another program reads the target and does not let it be replaced.
    const HANDLE reader = CreateFileA(target.string().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    {
        StagedFile file;
        ASSERT_TRUE(file.create(target.string(), FileAccess::kShared));
        std::fputs("new\n", file.file());
        ASSERT_TRUE(file.finish());
        errno = 0;
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(errno, EACCES) << std::strerror(errno);
    }
    CloseHandle(reader);
    EXPECT_EQ(test::readFileBytes(target.string()), "in use\n");
    EXPECT_EQ(namesIn(directory_), std::vector<std::string>{"c.crt"});
}

// The key could not follow the certificate: the certificate's earlier file,
// kept under a hard link, comes back, or the new one goes when there was none.
TEST_F(WindowsFiles, UndoCommitPutsTheEarlierFileBack) {
    const struct {
        const char* what;
        bool earlier;
    } cases[] = {{"earlier file", true}, {"no earlier file", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path target = directory_ / "c.crt";
        if (c.earlier) writeAll(target, "earlier\n");
        {
            StagedFile file;
            ASSERT_TRUE(file.create(target.string(), FileAccess::kShared));
            std::fputs("new\n", file.file());
            ASSERT_TRUE(file.finish());
            ASSERT_TRUE(file.commit());
            EXPECT_EQ(test::readFileBytes(target.string()), "new\n");
            EXPECT_TRUE(file.undoCommit());
        }
        EXPECT_EQ(fs::exists(target), c.earlier);
        if (c.earlier) EXPECT_EQ(test::readFileBytes(target.string()), "earlier\n");
        EXPECT_EQ(namesIn(directory_).size(), c.earlier ? 1u : 0u);
        fs::remove(target);
    }
}

TEST_F(WindowsFiles, CreateFailuresSetErrno) {
    const struct {
        const char* what;
        std::string target;
        int error;
    } cases[] = {
        {"missing directory", (directory_ / "missing" / "k.pem").string(), ENOENT},
        {"target is a directory", directory_.string(), EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const FileAccess access : {FileAccess::kOwnerOnly, FileAccess::kShared}) {
            StagedFile file;
            errno = 0;
            EXPECT_FALSE(file.create(c.target, access));
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        }
    }
    EXPECT_TRUE(namesIn(directory_).empty());
}

TEST(NameSameEntryOnWindows, IgnoresCaseAndBothSeparators) {
    const struct {
        const char* first;
        const char* second;
        bool same;
    } cases[] = {
        {"K.PEM", "k.pem", true},
        {"out\\k.pem", "out/k.pem", true},
        {"OUT\\..\\k.pem", ".\\K.pem", true},
        {"k.pem", ".\\K.PEM", true},
        {"k.pem", "./k.pem", true},
        {"k.pem", "k.pem.crt", false},
        {"a\\k.pem", "b\\k.pem", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        EXPECT_EQ(nameSameEntry(c.first, c.second), c.same);
    }
}

// The settings file is asked about through its opened handle: a device, a
// directory or an oversized file is refused before anything is read from it.
TEST_F(WindowsFiles, SettingsFileMustBeABoundedRegularFile) {
    const std::string valid = "\xEF\xBB\xBF" "ca_certificate = QUJD\r\nca_private_key = REVG\r\n";
    writeAll(directory_ / "valid.conf", valid);
    writeAll(directory_ / "large.conf", valid + std::string(1024 * 1024, '#'));
    fs::create_directory(directory_ / "folder.conf");
    const struct {
        const char* what;
        std::string path;
        std::string problem;
    } cases[] = {
        {"byte order mark and CRLF", (directory_ / "valid.conf").string(), ""},
        {"the NUL device", "NUL", "not a regular file"},
        {"a directory", (directory_ / "folder.conf").string(), "Permission denied"},
        {"more than 1 MiB", (directory_ / "large.conf").string(), "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CaSettings settings = readCaSettingsFile(c.path);
        EXPECT_EQ(settings.problem, c.problem);
        if (c.problem.empty()) EXPECT_EQ(settings.caPrivateKeyText, std::optional<std::string>("REVG"));
    }
}

}  // namespace
}  // namespace kelvo
