// The Windows side of the output files through the real system calls: the
// key file's access list, replacement of both files and what stops it, the
// same file under other names, symbolic links, and the locks that tell a
// live run's temporary files from a dead run's.
#include "output/output_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "ca/ca_settings.h"
#include "tests/support/files.h"

namespace kelvo {
namespace {

namespace stdfs = std::filesystem;

void writeText(const stdfs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> namesIn(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read(const stdfs::path& path) { return test::readFile(path); }


// The account entries of a file's access list that grant something, as
// SDDL SID strings ("SY", "BA", "WD" or the user's S-1-5-21-...).
std::vector<std::string> grantedTo(const stdfs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::vector<std::string> accounts;
    EXPECT_EQ(GetNamedSecurityInfoA(path.string().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    if (dacl == nullptr) {
        accounts.push_back("everyone (null list)");
    } else {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* entry = nullptr;
            if (!GetAce(dacl, i, &entry) || static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE)
                continue;
            const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
            char* text = nullptr;
            if (IsWellKnownSid(sid, WinLocalSystemSid)) accounts.push_back("SY");
            else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) accounts.push_back("BA");
            else if (IsWellKnownSid(sid, WinWorldSid)) accounts.push_back("WD");
            else if (ConvertSidToStringSidA(sid, &text)) {
                accounts.push_back(text);
                LocalFree(text);
            }
        }
    }
    LocalFree(descriptor);
    std::sort(accounts.begin(), accounts.end());
    return accounts;
}

std::string currentUser() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<unsigned char> buffer(512);
    DWORD size = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size));
    CloseHandle(token);
    char* text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
    const std::string user = text != nullptr ? text : "";
    LocalFree(text);
    return user;
}

// Creates a file holding text with the access list written in SDDL (Wine
// applies a list given at creation; one set later only ever adds to it).
void createWithAccessList(const stdfs::path& path, const std::string& sddl, const std::string& text) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    DeleteFileA(path.string().c_str());
    const HANDLE file = CreateFileA(path.string().c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(descriptor);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    CloseHandle(file);
}

// A fresh folder per test, removed afterwards.
class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = stdfs::path(::testing::TempDir()) / (std::string("kelvo-files-") + info->name());
        stdfs::remove_all(folder_);
        stdfs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        stdfs::remove_all(folder_, ignored);
    }

    // Resolves name, creates its temporary file and writes text to it.
    static bool stage(const stdfs::path& name, FileAccess access, std::string_view text, OutputFile& file) {
        OutputTarget target;
        std::string reason;
        if (!resolveOutputTarget(name.string(), target) || !file.prepare(target, access, reason)) return false;
        // The callers' texts are literals: they outlive the commit, as the program's do.
        return file.write(text);
    }

    // Writes a certificate and a key as the program does; false with errno
    // and the name that failed.
    static bool writePair(const stdfs::path& certificate, const stdfs::path& key, std::string& failedName) {
        OutputFile certificateFile, keyFile;
        if (!stage(certificate, FileAccess::kShared, "new certificate\n", certificateFile)) {
            failedName = certificate.string();
            return false;
        }
        if (!stage(key, FileAccess::kOwnerOnly, "new key\n", keyFile)) {
            failedName = key.string();
            return false;
        }
        const OutputFile* failed = nullptr;
        if (commitOutputPair(certificateFile, keyFile, failed)) return true;
        failedName = failed->name();
        return false;
    }

    stdfs::path folder_;
};

TEST_F(WindowsFiles, KeyFileGrantsOnlyTheUserSystemAndAdministrators) {
    std::string failedName;
    ASSERT_TRUE(writePair(folder_ / "c.crt", folder_ / "k.pem", failedName)) << failedName << ": " << std::strerror(errno);
    const std::vector<std::string> accounts = grantedTo(folder_ / "k.pem");
    const std::string user = currentUser();
    EXPECT_NE(std::find(accounts.begin(), accounts.end(), user), accounts.end());
    for (const std::string& account : accounts) {
        SCOPED_TRACE(account);
        EXPECT_TRUE(account == user || account == "SY" || account == "BA") << "access granted to another account";
    }
    EXPECT_EQ(read(folder_ / "k.pem"), "new key\n");
    // Wine keeps no access lists: it turns them into Unix permission bits
    // and back, so the protection flag does not survive there.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") == nullptr) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PACL dacl = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoA((folder_ / "k.pem").string().c_str(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "entries of the folder would be inherited";
        LocalFree(descriptor);
    }
}

TEST_F(WindowsFiles, CommitReplacesBothFilesAndLeavesNoTemporaryFile) {
    const std::string old = "old contents, longer than the new ones\n";
    writeText(folder_ / "c.crt", old);
    writeText(folder_ / "k.pem", old);
    {
        OutputFile certificateFile, keyFile;
        ASSERT_TRUE(stage(folder_ / "c.crt", FileAccess::kShared, "new certificate\n", certificateFile));
        ASSERT_TRUE(stage(folder_ / "k.pem", FileAccess::kOwnerOnly, "new key\n", keyFile));
        // Untouched until the commit, the new content under names of the program's own.
        EXPECT_EQ(read(folder_ / "c.crt"), old);
        EXPECT_EQ(read(folder_ / "k.pem"), old);
        const std::vector<std::string> names = namesIn(folder_);
        ASSERT_EQ(names.size(), 4u);
        EXPECT_EQ(std::count_if(names.begin(), names.end(), isTemporaryName), 2);
        const OutputFile* failed = nullptr;
        ASSERT_TRUE(commitOutputPair(certificateFile, keyFile, failed)) << std::strerror(errno);
    }
    EXPECT_EQ(read(folder_ / "c.crt"), "new certificate\n");  // binary: no CR added
    EXPECT_EQ(read(folder_ / "k.pem"), "new key\n");
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"c.crt", "k.pem"}));
}

// Another program holds one of the targets open: without write sharing it
// cannot be written, which the stage reports; without delete sharing it
// cannot be replaced, which the commit reports, after putting back a
// certificate already moved into place. Both names keep what they held.
TEST_F(WindowsFiles, TargetHeldByAnotherProgramLeavesBothFilesAsTheyWere) {
    const struct {
        const char* what;
        const char* held;
        DWORD sharing;
        bool failsAtStage;
    } cases[] = {
        {"certificate held without write sharing", "c.crt", FILE_SHARE_READ, true},
        {"key held without write sharing", "k.pem", FILE_SHARE_READ, true},
        {"certificate held without delete sharing", "c.crt", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
        {"key held without delete sharing", "k.pem", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(folder_ / "c.crt", "old certificate\n");
        writeText(folder_ / "k.pem", "old key\n");
        const stdfs::path held = folder_ / c.held;
        const HANDLE reader = CreateFileA(held.string().c_str(), GENERIC_READ, c.sharing, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        {
            OutputFile certificateFile, keyFile;
            errno = 0;
            const bool staged = stage(folder_ / "c.crt", FileAccess::kShared, "new certificate\n", certificateFile) &&
                                stage(folder_ / "k.pem", FileAccess::kOwnerOnly, "new key\n", keyFile);
            EXPECT_EQ(staged, !c.failsAtStage);
            if (staged) {
                const OutputFile* failed = nullptr;
                EXPECT_FALSE(commitOutputPair(certificateFile, keyFile, failed));
                ASSERT_NE(failed, nullptr);
                EXPECT_EQ(failed->name(), held.string());
            }
            EXPECT_EQ(errno, EACCES) << std::strerror(errno);
        }
        CloseHandle(reader);
        EXPECT_EQ(read(folder_ / "c.crt"), "old certificate\n");
        EXPECT_EQ(read(folder_ / "k.pem"), "old key\n");
        EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"c.crt", "k.pem"}));
    }
}

TEST_F(WindowsFiles, PrepareFailuresSetErrno) {
    const struct {
        const char* what;
        stdfs::path name;
        int error;
    } cases[] = {
        {"missing folder", folder_ / "missing" / "k.pem", ENOENT},
        {"target is a folder", folder_, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const FileAccess access : {FileAccess::kOwnerOnly, FileAccess::kShared}) {
            OutputFile file;
            errno = 0;
            EXPECT_FALSE(stage(c.name, access, "content\n", file));
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        }
    }
    EXPECT_TRUE(namesIn(folder_).empty());
}

// Two names reach one file by their spelling (case, separators, "..") while
// the files do not exist yet, and by volume and file number once they do,
// a hard link included.
TEST_F(WindowsFiles, SameFileThroughSpellingAndHardLinks) {
    const struct {
        const char* first;
        const char* second;
        bool same;
    } cases[] = {
        {"K.PEM", "k.pem", true},
        {"out\\k.pem", "out/k.pem", true},
        {"OUT\\..\\k.pem", ".\\K.pem", true},
        {"k.pem", ".\\K.PEM", true},
        {"k.pem", "k.pem.crt", false},
        {"a\\k.pem", "b\\k.pem", false},
        {"k.pem", "hard.pem", false},  // once it exists: a second name of k.pem
    };
    for (const char* sub : {"out", "a", "b"}) stdfs::create_directories(folder_ / sub);
    for (const bool exist : {false, true}) {
        if (exist) {
            for (const char* name : {"k.pem", "k.pem.crt", "out\\k.pem", "a\\k.pem", "b\\k.pem"})
                writeText(folder_ / name, "content\n");
            ASSERT_TRUE(CreateHardLinkA((folder_ / "hard.pem").string().c_str(), (folder_ / "k.pem").string().c_str(),
                                        nullptr));
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(exist ? "existing: " : "missing: ") + c.first + " / " + c.second);
            OutputTarget first, second;
            ASSERT_TRUE(resolveOutputTarget((folder_ / c.first).string(), first));
            ASSERT_TRUE(resolveOutputTarget((folder_ / c.second).string(), second));
            const bool hardLink = std::strcmp(c.second, "hard.pem") == 0;
            EXPECT_EQ(sameOutputFile(first, second), hardLink ? exist : c.same);
        }
    }
}

// The null device is written in place, through its name, as a plain write
// would: no temporary file, nothing moved over it, and "NUL" is that device
// in every folder and spelling.
TEST_F(WindowsFiles, NullDeviceIsWrittenInPlace) {
    OutputTarget device, elsewhere, key;
    ASSERT_TRUE(resolveOutputTarget("NUL", device));
    EXPECT_TRUE(device.inPlace);
    EXPECT_EQ(device.status.kind, fs::FileKind::kOther);
    ASSERT_TRUE(resolveOutputTarget((folder_ / "nul").string(), elsewhere));
    ASSERT_TRUE(resolveOutputTarget((folder_ / "k.pem").string(), key));
    EXPECT_TRUE(sameOutputFile(device, elsewhere));
    EXPECT_FALSE(sameOutputFile(device, key));

    std::string failedName;
    ASSERT_TRUE(writePair("NUL", folder_ / "k.pem", failedName)) << failedName << ": " << std::strerror(errno);
    EXPECT_EQ(read(folder_ / "k.pem"), "new key\n");
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"k.pem"});
}

// A link into the folder a service reads: the file it names is replaced in
// its own folder and the link stays, for a link written with an absolute
// and with a relative target.
TEST_F(WindowsFiles, SymbolicLinkIntoAnotherFolderReplacesTheFileItNames) {
    const struct {
        const char* what;
        std::string linkTarget;
    } cases[] = {
        {"absolute", (folder_ / "service" / "c.crt").string()},
        {"relative", "service\\c.crt"},
    };
    stdfs::create_directories(folder_ / "service");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(folder_ / "service" / "c.crt", "old certificate\n");
        const stdfs::path link = folder_ / "c.crt";
        DeleteFileA(link.string().c_str());
        CreateSymbolicLinkA(link.string().c_str(), c.linkTarget.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        const DWORD attributes = GetFileAttributesA(link.string().c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            GTEST_SKIP() << "no symbolic link could be made here (Wine 8 reports success and makes none; "
                            "Windows wants developer mode or the privilege)";

        OutputTarget target;
        ASSERT_TRUE(resolveOutputTarget(link.string(), target));
        EXPECT_FALSE(target.inPlace);
        EXPECT_EQ(stdfs::equivalent(target.folder, folder_ / "service"), true) << target.folder;
        std::string failedName;
        ASSERT_TRUE(writePair(link, folder_ / "k.pem", failedName)) << failedName << ": " << std::strerror(errno);

        EXPECT_NE(GetFileAttributesA(link.string().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "the link is gone";
        EXPECT_EQ(read(folder_ / "service" / "c.crt"), "new certificate\n");
        EXPECT_EQ(namesIn(folder_ / "service"), std::vector<std::string>{"c.crt"});
        EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"c.crt", "k.pem", "service"}));
    }
}

// A replaced file keeps its access list, a key only as far as it stays
// owner-only: the user's own list for a key is kept, a list that lets
// others read the key is not, and a certificate that everyone may read stays
// so. (Wine turns lists into permission bits, where only the entry for
// everyone is told apart, and any list set on an existing file lets
// everyone read: a certificate's owner-only list cannot be kept there.)
TEST_F(WindowsFiles, ReplacedFilesKeepTheirAccessListAKeyOnlyOwnerOnly) {
    const std::string user = currentUser();
    const std::string ownerAndSystem = "D:P(A;;FA;;;" + user + ")(A;;FA;;;SY)";
    const std::string everyoneReads = "D:P(A;;FA;;;" + user + ")(A;;FR;;;WD)";
    const struct {
        const char* what;
        std::string certificateList;
        std::string keyList;
        bool certificateForEveryone;
    } cases[] = {
        {"certificate for everyone, key the user's and the system's", everyoneReads, ownerAndSystem, true},
        {"key for everyone", everyoneReads, everyoneReads, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        createWithAccessList(folder_ / "c.crt", c.certificateList, "old certificate\n");
        createWithAccessList(folder_ / "k.pem", c.keyList, "old key\n");
        const std::vector<std::string> keyBefore = grantedTo(folder_ / "k.pem");
        std::string failedName;
        ASSERT_TRUE(writePair(folder_ / "c.crt", folder_ / "k.pem", failedName))
            << failedName << ": " << std::strerror(errno);

        const std::vector<std::string> certificate = grantedTo(folder_ / "c.crt");
        const std::vector<std::string> key = grantedTo(folder_ / "k.pem");
        EXPECT_EQ(std::count(certificate.begin(), certificate.end(), "WD") == 1, c.certificateForEveryone);
        EXPECT_EQ(std::count(key.begin(), key.end(), "WD"), 0) << "the new key lets everyone read it";
        if (c.keyList == ownerAndSystem) EXPECT_EQ(key, keyBefore);
        for (const std::string& account : key) {
            SCOPED_TRACE(account);
            EXPECT_TRUE(account == user || account == "SY" || account == "BA");
        }
    }
}

// The settings file is asked about through its opened handle: a device, a
// directory or an oversized file is refused before anything is read from it.
TEST_F(WindowsFiles, SettingsFileMustBeABoundedRegularFile) {
    const std::string valid = "\xEF\xBB\xBF" "ca_certificate = QUJD\r\nca_private_key = REVG\r\n";
    writeText(folder_ / "valid.conf", valid);
    writeText(folder_ / "large.conf", valid + std::string(1024 * 1024, '#'));
    stdfs::create_directory(folder_ / "folder.conf");
    const struct {
        const char* what;
        std::string path;
        std::string problem;
    } cases[] = {
        {"byte order mark and CRLF", (folder_ / "valid.conf").string(), ""},
        {"the NUL device", "NUL", "not a regular file"},
        {"a directory", (folder_ / "folder.conf").string(), "Permission denied"},
        {"more than 1 MiB", (folder_ / "large.conf").string(), "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CaSettings settings = readCaSettingsFile(c.path);
        EXPECT_EQ(settings.problem, c.problem);
        if (c.problem.empty()) EXPECT_EQ(settings.caPrivateKeyText, std::optional<SecureText>("REVG"));
    }
}

// Each run locks its temporary files (LockFileEx) until they are in place:
// a run that takes the folder removes those of dead runs, unlocked, and
// keeps a live run's, and everything that only resembles one.
TEST_F(WindowsFiles, LockingTheFolderRemovesOnlyUnlockedTemporaryFiles) {
    const std::string live = ".kelvo_certificates-0123456789abcdef.tmp";
    const std::string dead = ".kelvo_certificates-fedcba9876543210.tmp";
    ASSERT_TRUE(isTemporaryName(live) && isTemporaryName(dead));
    fs::File liveFile;
    ASSERT_TRUE(fs::createNew((folder_ / live).string(), true, liveFile));
    ASSERT_TRUE(fs::tryLock(liveFile));
    writeText(folder_ / dead, "a dead run's key\n");
    writeText(folder_ / ".kelvo_certificates-0123.tmp", "not ours\n");
    writeText(folder_ / "c.crt", "old certificate\n");
    stdfs::create_directories(folder_ / ".kelvo_certificates-00112233445566aa.tmp");

    OutputTarget target;
    ASSERT_TRUE(resolveOutputTarget((folder_ / "c.crt").string(), target));
    // On a thread that then ends: the folder's lock belongs to the thread
    // that took it, and this one would hold it for the rest of the tests.
    std::thread run([&] {
        std::string busyName;
        EXPECT_TRUE(lockOutputFolders(target, target, std::chrono::milliseconds(1000), busyName));
    });
    run.join();
    // Closed first: a name removed while a handle is open can linger until
    // that handle closes (Wine), which would hide a removal.
    liveFile.close();
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{".kelvo_certificates-00112233445566aa.tmp",
                                                          ".kelvo_certificates-0123.tmp", live, "c.crt"}));
}

// The folder lock: a second holder waits at most the limit and is told the
// folder is busy; once its holder's thread is gone the lock is free, however
// that thread ended.
TEST_F(WindowsFiles, FolderLockIsExclusiveBoundedAndEndsWithItsHolder) {
    std::thread gone([&] {
        fs::File folder;
        // Another spelling of the same folder meets the same lock.
        ASSERT_TRUE(fs::openFolder((folder_ / ".").string(), folder));
        ASSERT_TRUE(fs::lockFolder(folder, std::chrono::milliseconds(0)));
    });
    gone.join();  // ended without releasing it

    fs::File mine;
    ASSERT_TRUE(fs::openFolder(folder_.string(), mine));
    std::promise<void> locked, finished;
    std::thread holder([&] {
        EXPECT_TRUE(fs::lockFolder(mine, std::chrono::milliseconds(2000)));
        locked.set_value();
        finished.get_future().wait();
    });
    locked.get_future().wait();
    fs::File theirs;
    ASSERT_TRUE(fs::openFolder(folder_.string(), theirs));
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_FALSE(fs::lockFolder(theirs, std::chrono::milliseconds(200)));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    finished.set_value();
    holder.join();
}

}  // namespace
}  // namespace kelvo
