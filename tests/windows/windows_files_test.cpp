// The Windows side of the output files through the real system calls: the
// key file's access list, replacement of both files and what stops it, the
// same file under other names, devices, symbolic links, names outside
// ASCII, and the folder lock that runs of every account and session share.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "ca/ca_settings.h"
#include "fs/access_list_windows.h"
#include "output/commit_record.h"
#include "output/output_pair.h"
#include "output/output_target.h"
#include "tests/support/files.h"
#include "tests/support/problem_text.h"

namespace kelvo {
namespace {

namespace stdfs = std::filesystem;
using test::describe;

constexpr std::chrono::milliseconds kWait{2000};
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

fs::FileSystem& files() { return fs::systemFileSystem(); }

void writeText(const stdfs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> namesIn(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read(const stdfs::path& path) { return test::readFile(path); }

// The accounts a list grants something, as SDDL names for the well-known
// ones and SID strings for the rest ("S-1-5-21-...").
std::vector<std::string> accountsOf(const ACL* list) {
    std::vector<std::string> accounts;
    if (list == nullptr) return {"everyone (null list)"};
    const struct {
        WELL_KNOWN_SID_TYPE type;
        const char* name;
    } known[] = {{WinLocalSystemSid, "SY"},       {WinBuiltinAdministratorsSid, "BA"}, {WinWorldSid, "WD"},
                 {WinBuiltinUsersSid, "BU"},      {WinAuthenticatedUserSid, "AU"},     {WinAnonymousSid, "AN"}};
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(list), i, &entry) || static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        const auto wellKnown = std::find_if(std::begin(known), std::end(known),
                                            [&](const auto& k) { return IsWellKnownSid(sid, k.type); });
        char* text = nullptr;
        if (wellKnown != std::end(known)) {
            accounts.push_back(wellKnown->name);
        } else if (ConvertSidToStringSidA(sid, &text)) {
            accounts.push_back(text);
            LocalFree(text);
        }
    }
    std::sort(accounts.begin(), accounts.end());
    return accounts;
}

std::vector<std::string> grantedTo(const stdfs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<std::string> accounts = accountsOf(dacl);
    LocalFree(descriptor);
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

bool isWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// An SDDL text with "%U" standing for the current user.
std::string forUser(std::string sddl) {
    const std::string user = currentUser();
    for (size_t at; (at = sddl.find("%U")) != std::string::npos;) sddl.replace(at, 2, user);
    return sddl;
}

// Creates a file holding text with the access list written in SDDL (Wine
// applies a list given at creation; one set later only ever adds to it).
void createWithAccessList(const stdfs::path& path, const std::string& sddl, const std::string& text) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr));
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    DeleteFileW(path.wstring().c_str());
    const HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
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

    std::string name(const std::string& last) const { return (folder_ / stdfs::u8path(last)).u8string(); }

    // The steps of a run in the program's order, each part: the problem of
    // the step that failed, or none.
    static Status lockPair(OutputPair& pair, const std::string& certificate, const std::string& key) {
        if (Status problem = pair.resolve(certificate, key)) return problem;
        return pair.lock(kWait);
    }
    static Status stageBoth(OutputPair& pair) {
        if (Status problem = pair.prepare(Role::kKey)) return problem;
        if (Status problem = pair.fill(Role::kKey, "new key\n")) return problem;
        if (Status problem = pair.prepare(Role::kCertificate)) return problem;
        return pair.fill(Role::kCertificate, "new certificate\n");
    }
    static Status writePair(const std::string& certificate, const std::string& key) {
        OutputPair pair;
        if (Status problem = lockPair(pair, certificate, key)) return problem;
        if (Status problem = stageBoth(pair)) return problem;
        return pair.commit();
    }

    stdfs::path folder_;
};

TEST_F(WindowsFiles, KeyFileGrantsOnlyTheUserSystemAndAdministrators) {
    Status problem = writePair(name("c.crt"), name("k.pem"));
    ASSERT_FALSE(problem) << describe(problem);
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
    if (!isWine()) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PACL dacl = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW((folder_ / "k.pem").wstring().c_str(), SE_FILE_OBJECT,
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
        OutputPair pair;
        Status problem = lockPair(pair, name("c.crt"), name("k.pem"));
        if (!problem) problem = stageBoth(pair);
        ASSERT_FALSE(problem) << describe(problem);
        // Untouched until the commit, the new content under names of the
        // program's own, beside the folder's lock file and journal.
        EXPECT_EQ(read(folder_ / "c.crt"), old);
        EXPECT_EQ(read(folder_ / "k.pem"), old);
        const std::vector<std::string> names = namesIn(folder_);
        ASSERT_EQ(names.size(), 6u);
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& last) { return isReservedName(last); }), 4);
        EXPECT_EQ(std::count(names.begin(), names.end(), kLockFileName), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), kJournalFileName), 1);
        problem = pair.commit();
        ASSERT_FALSE(problem) << describe(problem);
    }
    EXPECT_EQ(read(folder_ / "c.crt"), "new certificate\n");  // binary: no CR added
    EXPECT_EQ(read(folder_ / "k.pem"), "new key\n");
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"c.crt", "k.pem"}));
}

// Another program holds one of the targets open: without write sharing it
// cannot be written, which its stage reports; without delete sharing it
// cannot be replaced, which the commit reports before it touches either
// name. Both names keep what they held.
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
        const HANDLE reader = CreateFileW((folder_ / c.held).wstring().c_str(), GENERIC_READ, c.sharing, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        {
            OutputPair pair;
            const Status locked = lockPair(pair, name("c.crt"), name("k.pem"));
            ASSERT_FALSE(locked) << describe(locked);
            Status problem = stageBoth(pair);
            EXPECT_EQ(!problem, !c.failsAtStage) << describe(problem);
            if (!problem) problem = pair.commit();
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->detail().fileName, name(c.held));
            EXPECT_EQ(problem->detail().systemError, EACCES) << describe(problem);
        }
        CloseHandle(reader);
        EXPECT_EQ(read(folder_ / "c.crt"), "old certificate\n");
        EXPECT_EQ(read(folder_ / "k.pem"), "old key\n");
        EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"c.crt", "k.pem"}));
    }
}

TEST_F(WindowsFiles, PrepareFailuresGiveTheSystemsError) {
    const struct {
        const char* what;
        std::string name;
        int error;
    } cases[] = {
        {"missing folder", name("missing\\k.pem"), ENOENT},
        {"target is a folder", name("folder"), EISDIR},
    };
    stdfs::create_directory(folder_ / "folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Role role : {Role::kKey, Role::kCertificate}) {
            SCOPED_TRACE(role == Role::kKey ? "as the key" : "as the certificate");
            OutputPair pair;
            const std::string other = name("other.pem");
            const Status locked = role == Role::kKey ? lockPair(pair, other, c.name) : lockPair(pair, c.name, other);
            ASSERT_FALSE(locked) << describe(locked);
            const Status problem = pair.prepare(role);
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->code(), (role == Role::kKey ? failure::kOpenKeyFile : failure::kOpenCertificateFile).code);
            EXPECT_EQ(problem->detail().fileName, c.name);
            EXPECT_EQ(problem->detail().systemError, c.error) << describe(problem);
        }
    }
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"folder"});
}

// Two names reach one file by their spelling as Windows reads it (case,
// also beyond ASCII, separators, "..", trailing dots and blanks) while the
// files do not exist yet, and by volume and file number once they do, a
// hard link included.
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
        {"k.pem", "k.pem.", true},
        {"k.pem", "k.pem ", true},
        {"k.pem", "K.pem. .", true},
        {u8"\u00c9.pem", u8"\u00e9.pem", true},  // É and é
        {u8"\u0416.pem", u8"\u0436.pem", true},  // Ж and ж
        {"k.pem", "k.pem.crt", false},
        {"k.pem", " k.pem", false},
        {u8"\u00e9.pem", u8"e\u0301.pem", false},  // é and e with a combining accent: names are not normalized
        {"a\\k.pem", "b\\k.pem", false},
        {"k.pem", "hard.pem", false},  // once it exists: a second name of k.pem
    };
    for (const char* sub : {"out", "a", "b"}) stdfs::create_directories(folder_ / sub);
    for (const bool exist : {false, true}) {
        if (exist) {
            for (const char* last : {"k.pem", "k.pem.crt", "out\\k.pem", "a\\k.pem", "b\\k.pem", u8"\u00c9.pem",
                                     u8"\u0416.pem", u8"e\u0301.pem", " k.pem"})
                writeText(folder_ / stdfs::u8path(last), "content\n");
            ASSERT_TRUE(CreateHardLinkW((folder_ / "hard.pem").wstring().c_str(),
                                        (folder_ / "k.pem").wstring().c_str(), nullptr));
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(exist ? "existing: " : "missing: ") + c.first + " / " + c.second);
            OutputTarget first, second;
            ASSERT_TRUE(resolveOutputTarget(files(), name(c.first), first));
            ASSERT_TRUE(resolveOutputTarget(files(), name(c.second), second));
            const bool hardLink = std::strcmp(c.second, "hard.pem") == 0;
            EXPECT_EQ(sameOutputFile(files(), first, second), hardLink ? exist : c.same);
        }
    }
}

// The null device is written in place, through its name, as a plain write
// would: no temporary file, nothing moved over it. "NUL" is that device in
// every folder and spelling, and two names of it are no conflict: writing
// both loses nothing.
TEST_F(WindowsFiles, NullDeviceIsWrittenInPlace) {
    OutputTarget device, elsewhere, key;
    ASSERT_TRUE(resolveOutputTarget(files(), "NUL", device));
    EXPECT_EQ(device.way, WriteWay::kInPlace);
    EXPECT_EQ(device.status.kind, fs::FileKind::kOther);
    ASSERT_TRUE(resolveOutputTarget(files(), name("nul"), elsewhere));
    ASSERT_TRUE(resolveOutputTarget(files(), name("k.pem"), key));
    EXPECT_EQ(elsewhere.status.kind, fs::FileKind::kOther);
    EXPECT_EQ(device.status.identity, elsewhere.status.identity);
    EXPECT_FALSE(sameOutputFile(files(), device, elsewhere));
    EXPECT_FALSE(sameOutputFile(files(), device, key));

    Status problem = writePair("NUL", name("k.pem"));
    ASSERT_FALSE(problem) << describe(problem);
    EXPECT_EQ(read(folder_ / "k.pem"), "new key\n");
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"k.pem"});
    problem = writePair("NUL", name("nul"));
    ASSERT_FALSE(problem) << describe(problem);
    EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"k.pem"});
}

// What a device or pipe name is, learnt without opening it: opening a
// pipe's name would take the place of the client its server waits for.
TEST_F(WindowsFiles, DevicesAreKnownWithoutOpeningThem) {
    const std::string pipeName = "\\\\.\\pipe\\kelvo-files-" + std::to_string(GetCurrentProcessId());
    const HANDLE server = CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const struct {
        const char* what;
        std::string name;
    } cases[] = {
        {"NUL", "NUL"},
        {"nul in a folder", name("NUL")},
        {"the console", "CON"},
        {"a pipe with a waiting server", pipeName},
    };
    std::vector<fs::FileIdentity> identities;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::FileStatus status;
        ASSERT_TRUE(files().status(c.name, status)) << std::strerror(errno);
        EXPECT_EQ(status.kind, fs::FileKind::kOther);
        identities.push_back(status.identity);
    }
    EXPECT_EQ(identities[0], identities[1]);
    EXPECT_NE(identities[0], identities[2]);
    EXPECT_NE(identities[2], identities[3]);

    OVERLAPPED wait{};
    wait.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ConnectNamedPipe(server, &wait));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << "a client came and went";
    CancelIo(server);
    CloseHandle(wait.hEvent);
    CloseHandle(server);
}

// A link into the folder a service reads: the file it names is replaced in
// its own folder and the link stays, for a link written with an absolute
// and with a relative target.
TEST_F(WindowsFiles, SymbolicLinkIntoAnotherFolderReplacesTheFileItNames) {
    const struct {
        const char* what;
        std::wstring linkTarget;
    } cases[] = {
        {"absolute", (folder_ / "service" / "c.crt").wstring()},
        {"relative", L"service\\c.crt"},
    };
    stdfs::create_directories(folder_ / "service");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(folder_ / "service" / "c.crt", "old certificate\n");
        const stdfs::path link = folder_ / "c.crt";
        DeleteFileW(link.wstring().c_str());
        CreateSymbolicLinkW(link.wstring().c_str(), c.linkTarget.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        const DWORD attributes = GetFileAttributesW(link.wstring().c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            GTEST_SKIP() << "no symbolic link could be made here (Wine 8 reports success and makes none; "
                            "Windows wants developer mode or the privilege)";

        OutputTarget target;
        ASSERT_TRUE(resolveOutputTarget(files(), link.u8string(), target));
        EXPECT_EQ(target.way, WriteWay::kReplace);
        EXPECT_EQ(stdfs::equivalent(stdfs::u8path(target.folder), folder_ / "service"), true) << target.folder;
        Status problem = writePair(link.u8string(), name("k.pem"));
        ASSERT_FALSE(problem) << describe(problem);

        EXPECT_NE(GetFileAttributesW(link.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "the link is gone";
        EXPECT_EQ(read(folder_ / "service" / "c.crt"), "new certificate\n");
        EXPECT_EQ(namesIn(folder_ / "service"), std::vector<std::string>{"c.crt"});
        EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"c.crt", "k.pem", "service"}));
    }
}

// Names are UTF-8 in the program and reach the wide-character calls whole:
// files and folders outside ASCII are written, listed and replaced under
// their own names; a name that is no UTF-8 is refused as such.
TEST_F(WindowsFiles, NamesOutsideAsciiAreWrittenUnderTheirOwnNames) {
    const stdfs::path folder = folder_ / stdfs::u8path(u8"сертификаты-é");
    stdfs::create_directories(folder);
    const stdfs::path certificate = folder / stdfs::u8path(u8"сервер.crt");
    const stdfs::path key = folder / stdfs::u8path(u8"ключ-ü.pem");
    writeText(key, "old key\n");
    Status problem = writePair(certificate.u8string(), key.u8string());
    ASSERT_FALSE(problem) << describe(problem);
    EXPECT_EQ(read(certificate), "new certificate\n");
    EXPECT_EQ(read(key), "new key\n");
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{u8"ключ-ü.pem", u8"сервер.crt"}));

    std::vector<std::string> listed;
    ASSERT_TRUE(files().listFolder(folder.u8string(), listed)) << std::strerror(errno);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{u8"ключ-ü.pem", u8"сервер.crt"}));

    fs::FileStatus status;
    errno = 0;
    EXPECT_FALSE(files().status(folder_.u8string() + "\\latin-1 \xe9.pem", status));
    EXPECT_EQ(errno, EILSEQ);
}

// A folder's absolute name is the same for every spelling of it: records
// name folders by it, and a run must recognise a folder whose lock it holds.
TEST_F(WindowsFiles, AbsoluteNameIsOneForEverySpellingOfAFolder) {
    stdfs::create_directories(folder_ / "Sub");
    std::string upper = folder_.u8string();
    CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
    std::string forward = folder_.u8string();
    std::replace(forward.begin(), forward.end(), '\\', '/');
    const std::string spellings[] = {folder_.u8string(), upper, forward, name("Sub\\.."), name("SUB\\..\\.")};
    std::string expected;
    ASSERT_TRUE(files().absoluteName(spellings[0], expected)) << std::strerror(errno);
    EXPECT_TRUE(stdfs::equivalent(stdfs::u8path(expected), folder_)) << expected;
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        std::string absolute;
        ASSERT_TRUE(files().absoluteName(spelling, absolute)) << std::strerror(errno);
        EXPECT_EQ(absolute, expected);
    }
}

// The lock file's record is read from its start, wherever the last write
// through the same handle ended, and no further than the limit.
TEST_F(WindowsFiles, RecordIsReadFromTheStartUpToTheLimit) {
    fs::File file;
    ASSERT_TRUE(files().openLockFile(name(kLockFileName), file)) << std::strerror(errno);
    std::string content;
    const auto write = [&](const char* text) { return files().write(file, text, std::strlen(text)); };
    ASSERT_TRUE(write("first,"));
    ASSERT_TRUE(files().read(file, content, 1024));
    EXPECT_EQ(content, "first,");
    ASSERT_TRUE(write("second"));
    ASSERT_TRUE(files().read(file, content, 1024));
    EXPECT_EQ(content, "first,second");
    errno = 0;
    EXPECT_FALSE(files().read(file, content, 4));
    EXPECT_EQ(errno, EFBIG);
    ASSERT_TRUE(files().truncate(file));
    ASSERT_TRUE(write("new"));
    ASSERT_TRUE(files().flush(file));
    ASSERT_TRUE(files().read(file, content, 1024));
    EXPECT_EQ(content, "new");
}

// A replaced file keeps its access list; a key keeps the grants of its list
// to particular accounts beside the owner-only set, and loses those to
// Everyone, Users, Authenticated Users, Anonymous, INTERACTIVE and every
// other group of many (the rule, entry by entry, is the table of
// KeyKeepsGrantsOnlyToParticularAccountsAndGroups). (Wine turns lists into permission bits at
// creation, where only the entry for everyone is told apart, and any list
// set on an existing file lets everyone read: a certificate's owner-only
// list, and a key's list for a group, cannot be made or kept there.)
TEST_F(WindowsFiles, ReplacedFilesKeepTheirAccessListAKeyOnlyWithoutBroadGrants) {
    const std::string ownerAndSystem = forUser("D:P(A;;FA;;;%U)(A;;FA;;;SY)");
    const std::string everyoneReads = forUser("D:P(A;;FA;;;%U)(A;;FR;;;WD)");
    const struct {
        const char* what;
        std::string certificateList;
        std::string keyList;
        bool certificateForEveryone;
        bool keyKept;
    } cases[] = {
        {"certificate for everyone, key the user's and the system's", everyoneReads, ownerAndSystem, true, true},
        {"key for a service's group", everyoneReads, forUser("D:P(A;;FA;;;%U)(A;;FR;;;NS)"), true, true},
        {"key for everyone", everyoneReads, everyoneReads, true, false},
        {"key for Users", everyoneReads, forUser("D:P(A;;FA;;;%U)(A;;FR;;;BU)"), true, false},
        {"key for Authenticated Users", everyoneReads, forUser("D:(A;;FA;;;%U)(A;;FR;;;AU)"), true, false},
        {"key for Anonymous", everyoneReads, forUser("D:P(A;;FA;;;%U)(A;;FR;;;AN)"), true, false},
        {"key for INTERACTIVE", everyoneReads, forUser("D:P(A;;FA;;;%U)(A;;FR;;;IU)"), true, false},
    };
    const std::string user = currentUser();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        createWithAccessList(folder_ / "c.crt", c.certificateList, "old certificate\n");
        createWithAccessList(folder_ / "k.pem", c.keyList, "old key\n");
        const std::vector<std::string> keyBefore = grantedTo(folder_ / "k.pem");
        Status problem = writePair(name("c.crt"), name("k.pem"));
        ASSERT_FALSE(problem) << describe(problem);

        const std::vector<std::string> certificate = grantedTo(folder_ / "c.crt");
        const std::vector<std::string> key = grantedTo(folder_ / "k.pem");
        EXPECT_EQ(std::count(certificate.begin(), certificate.end(), "WD") == 1, c.certificateForEveryone);
        for (const char* broad : {"WD", "BU", "AU", "AN", "IU"})
            EXPECT_EQ(std::count(key.begin(), key.end(), broad), 0) << "the new key lets " << broad << " read it";
        const auto had = [&](const std::string& account) {
            return std::count(keyBefore.begin(), keyBefore.end(), account) != 0;
        };
        for (const std::string& account : key) {
            SCOPED_TRACE(account);
            EXPECT_TRUE(account == user || account == "SY" || account == "BA" || (c.keyKept && had(account)));
        }
        if (c.keyKept)
            for (const std::string& account : keyBefore)
                EXPECT_EQ(std::count(key.begin(), key.end(), account), 1) << "the new key lost " << account;
    }
}

// Which lists grant only the owner-only set, and which grant something to
// a principal a key does not keep.
TEST(WindowsAccessLists, OwnerOnlyAndBroadGrants) {
    const struct {
        const char* sddl;
        bool ownerOnly;
        bool broad;
    } cases[] = {
        {"D:P(A;;FA;;;%U)(A;;FA;;;SY)(A;;FA;;;BA)", true, false},
        {"D:P", true, false},  // grants nobody anything
        {"D:P(A;;FA;;;%U)(A;;FR;;;NS)", false, false},
        {"D:P(A;;FA;;;%U)(A;;FR;;;WD)", false, true},
        {"D:P(A;;FA;;;%U)(A;;FR;;;BU)", false, true},
        {"D:(A;;FA;;;%U)(A;;FR;;;AU)", false, true},
        {"D:P(A;;FA;;;%U)(A;;FR;;;AN)", false, true},
        {"D:P(A;;FA;;;%U)(A;;FR;;;IU)", false, true},
        {"D:P(A;;FA;;;%U)(A;;FR;;;S-1-5-21-11-22-33-513)", false, true},  // Domain Users
        {"D:P(D;;FA;;;WD)(A;;FA;;;%U)", true, false},          // a denial grants nothing
        {"D:P(A;OICIIO;FA;;;WD)(A;;FA;;;%U)", true, false},    // for files created inside only
    };
    for (const auto& c : cases) {
        const std::string sddl = forUser(c.sddl);
        SCOPED_TRACE(sddl);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                         nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL list = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted));
        ASSERT_TRUE(present && list != nullptr);
        EXPECT_EQ(fs::windows::grantsOwnerOnly(list), c.ownerOnly);
        EXPECT_EQ(fs::windows::grantsBroadly(list), c.broad);
        LocalFree(descriptor);
    }
    // A null list (no list at all) grants everyone everything.
    EXPECT_FALSE(fs::windows::grantsOwnerOnly(nullptr));
    EXPECT_TRUE(fs::windows::grantsBroadly(nullptr));
}

// The list a key takes from the one it had (the replaced key's, or its own
// when written in place), as SDDL in and SDDL out: the owner-only set
// first, then the grants to particular accounts and groups; a well-known
// group of many loses its grant. U is the user running, O another user.
TEST(WindowsAccessLists, KeyKeepsGrantsOnlyToParticularAccountsAndGroups) {
    const std::string domain = "S-1-5-21-11-22-33-";
    const std::string user = domain + "1001", other = domain + "1002";
    const std::string ownerOnly = "(A;;FA;;;" + user + ")(A;;FA;;;SY)(A;;FA;;;BA)";
    const std::string group = domain + "1105", service = "S-1-5-80-1-2-3-4-5";
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"Everyone, Users, Authenticated Users and Anonymous",
         "D:(A;;FR;;;WD)(A;;FR;;;BU)(A;;FR;;;AU)(A;;FR;;;AN)(A;;FA;;;" + user + ")", "D:P" + ownerOnly},
        {"INTERACTIVE, NETWORK, Guests, Domain Users, This Organization, ALL APPLICATION PACKAGES",
         "D:P(A;;FR;;;IU)(A;;FR;;;NU)(A;;FR;;;BG)(A;;FR;;;" + domain + "513)(A;;FR;;;S-1-5-15)(A;;FR;;;S-1-15-2-1)",
         "D:P" + ownerOnly},
        {"all services, a domain's Guest, Domain Computers, the last RID a domain keeps",
         "D:P(A;;FR;;;S-1-5-80-0)(A;;FR;;;" + domain + "501)(A;;FR;;;" + domain + "515)(A;;FR;;;" + domain +
             "999)",
         "D:P" + ownerOnly},
        {"service accounts, one service, an application pool, groups an administrator made",
         "D:P(A;;FA;;;" + user + ")(A;;FR;;;NS)(A;;FR;;;LS)(A;;FR;;;" + service +
             ")(A;;FR;;;S-1-5-82-6-7-8-9-10)(A;;FR;;;" + group + ")(A;;FR;;;" + domain +
             "1000)(A;;FR;;;S-1-12-1-4-3-2-1)(A;;FA;;;" + domain + "512)",
         "D:P" + ownerOnly + "(A;;FR;;;NS)(A;;FR;;;LS)(A;;FR;;;" + service + ")(A;;FR;;;S-1-5-82-6-7-8-9-10)(A;;FR;;;" +
             group + ")(A;;FR;;;" + domain + "1000)(A;;FR;;;S-1-12-1-4-3-2-1)(A;;FA;;;" + domain + "512)"},
        {"another user's key written in place: its owner keeps its access",
         "D:P(A;;FA;;;" + other + ")(A;;FA;;;SY)(A;;FA;;;BA)", "D:P" + ownerOnly + "(A;;FA;;;" + other + ")"},
        {"inherited grants: the folder's broad ones go, the others become the key's own",
         "D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;FR;;;" + group + ")",
         "D:P" + ownerOnly + "(A;;FR;;;" + group + ")"},
        {"denials stay, first", "D:P(A;;FR;;;" + group + ")(D;;FW;;;" + service + ")(D;;FA;;;WD)",
         "D:P(D;;FW;;;" + service + ")(D;;FA;;;WD)" + ownerOnly + "(A;;FR;;;" + group + ")"},
        {"entries for files created inside only", "D:P(A;OICIIO;FR;;;" + group + ")(D;OICIIO;FA;;;" + other + ")",
         "D:P" + ownerOnly},
        {"the user's, SYSTEM's and the Administrators' own grants: full control",
         "D:P(A;;FR;;;" + user + ")(A;;FR;;;SY)(A;;0x1200a9;;;BA)", "D:P" + ownerOnly},
        {"no list at all, which grants everyone everything", "D:NO_ACCESS_CONTROL", "D:P" + ownerOnly},
    };
    std::vector<unsigned char> userSid(SECURITY_MAX_SID_SIZE);
    {
        PSID parsed = nullptr;
        ASSERT_TRUE(ConvertStringSidToSidA(user.c_str(), &parsed));
        ASSERT_TRUE(CopySid(static_cast<DWORD>(userSid.size()), userSid.data(), parsed));
        LocalFree(parsed);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.in);
        PSECURITY_DESCRIPTOR in = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(c.in.c_str(), SDDL_REVISION_1, &in, nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL list = nullptr;
        ASSERT_TRUE(GetSecurityDescriptorDacl(in, &present, &list, &defaulted));
        fs::windows::LocalMemory out;
        ASSERT_EQ(fs::windows::keptKeyAccess(list, userSid.data(), out), static_cast<DWORD>(ERROR_SUCCESS));
        LocalFree(in);
        char* text = nullptr;
        ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(out.get(), SDDL_REVISION_1,
                                                                         DACL_SECURITY_INFORMATION, &text, nullptr));
        EXPECT_EQ(std::string(text), c.out);
        LocalFree(text);
    }
}

// A device is refused by its status, a directory by the open and an
// oversized file by the read's limit, each before any of it is parsed.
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
        const auto settings = readCaSettingsFile(c.path);
        const std::string expected =
            c.problem.empty() ? "" : "error reading CA settings file '" + c.path + "': " + c.problem + "\n";
        EXPECT_EQ(settings ? "" : settings.error().detail().lines, expected);
        if (c.problem.empty() && settings) EXPECT_EQ(settings->caPrivateKeyText, std::optional<SecureText>("REVG"));
    }
}

// A run that takes the folder settles a dead run's journal: the staged
// and backup files of that pair go, and nothing that the journal does not
// name, even under a name like a pair's.
TEST_F(WindowsFiles, LockingTheFolderRemovesOnlyWhatADeadRunsJournalNames) {
    const std::string dead[] = {".kelvo_certificates-0123456789abcdef.key.new",
                                ".kelvo_certificates-0123456789abcdef.crt.old"};
    for (const std::string& last : dead) writeText(folder_ / last, "a dead run's file\n");
    writeText(folder_ / ".kelvo_certificates-fedcba9876543210.key.new", "not this journal's\n");
    writeText(folder_ / "c.crt", "old certificate\n");
    CommitRecord staged;
    staged.pairId = "0123456789abcdef";
    writeText(folder_ / kJournalFileName, formatCommitRecord(staged));

    OutputPair pair;
    const Status locked = lockPair(pair, name("c.crt"), name("k.pem"));
    ASSERT_FALSE(locked) << describe(locked);
    const std::vector<std::string> names = namesIn(folder_);
    EXPECT_EQ(std::count(names.begin(), names.end(), ".kelvo_certificates-fedcba9876543210.key.new"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), dead[0]), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), dead[1]), 0);
}

// The folder lock: any spelling of the folder meets it, a second taker waits
// at most the limit and is told the folder is busy, and a run that finds it
// busy leaves the holder's files alone; the holder's release leaves nothing.
// (That a waiting run goes on once the holder releases is in the crash
// table's suite, which runs here too.)
TEST_F(WindowsFiles, FolderLockIsExclusiveAndBounded) {
    std::optional<OutputPair> holder(std::in_place);
    Status locked = lockPair(*holder, name("c.crt"), name("k.pem"));
    if (!locked) locked = holder->prepare(Role::kKey);
    ASSERT_FALSE(locked) << describe(locked);
    const std::vector<std::string> held = namesIn(folder_);

    std::string upper = folder_.u8string();
    CharUpperBuffA(upper.data(), static_cast<DWORD>(upper.size()));
    for (const std::string& spelling : {folder_.u8string(), name("."), upper}) {
        SCOPED_TRACE(spelling);
        const auto start = std::chrono::steady_clock::now();
        const auto second = FolderLock::take(files(), spelling, spelling, std::chrono::milliseconds(200));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().detail().lines, test::busyFolderLine(spelling));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    }
    {
        OutputPair other;
        ASSERT_FALSE(other.resolve(name("c2.crt"), "NUL"));
        const Status busy = other.lock(std::chrono::milliseconds(100));
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->code(), failure::kOutputFilesBusy.code);
        EXPECT_EQ(busy->detail().lines, test::busyFolderLine(name("c2.crt")));
    }
    EXPECT_EQ(namesIn(folder_), held);

    holder.reset();  // released as at the end of a run
    EXPECT_TRUE(namesIn(folder_).empty());
}

// A lock held by another process of this account, and that process ended
// as TerminateProcess ends it, its handles closed by the system: the lock
// passes to the next run, and the lock file stays, with the record it may
// hold, until that run is done with it.
TEST_F(WindowsFiles, FolderLockOfAnEndedProcessPassesOn) {
    const stdfs::path marker = folder_.string() + ".held";
    stdfs::remove(marker);
    std::string commandLine = "windows_lock_holder hold \"" + folder_.string() + "\" \"" + marker.string() + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(KELVO_LOCK_HOLDER_PATH, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process))
        << GetLastError();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stdfs::exists(marker) && WaitForSingleObject(process.hProcess, 10) == WAIT_TIMEOUT &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(stdfs::exists(marker)) << "the holder never took the lock";

    const std::string folder = folder_.u8string();
    const auto busy = FolderLock::take(files(), folder, folder, std::chrono::milliseconds(100));
    ASSERT_FALSE(busy) << "another process's lock was not seen";
    EXPECT_EQ(busy.error().detail().lines, test::busyFolderLine(folder));
    TerminateProcess(process.hProcess, 9);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    stdfs::remove(marker);

    EXPECT_TRUE(stdfs::exists(folder_ / kLockFileName));
    auto lock = FolderLock::take(files(), folder, folder, kWait);
    ASSERT_TRUE(lock && *lock != nullptr) << (lock ? "no lock taken" : describe(lock.error()));
    lock->reset();
    EXPECT_TRUE(namesIn(folder_).empty());
}

// Something that is no lock file at the lock file's name is a failure of
// its own at once, not another run for 30 s.
TEST_F(WindowsFiles, FolderAtTheLockFilesNameIsNoBusyFolder) {
    stdfs::create_directory(folder_ / kLockFileName);
    const auto start = std::chrono::steady_clock::now();
    const auto lock = FolderLock::take(files(), folder_.u8string(), folder_.u8string(), kWait);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().detail().lines, "'" + name(kLockFileName) + "': not a regular file with one name\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWait / 2);
}

// A name of a file's stream is refused before anything is written: the key
// would sit inside the certificate file, where no reader looks for it.
TEST_F(WindowsFiles, StreamNamesAreRefused) {
    writeText(folder_ / "c.crt", "old certificate\n");
    for (const std::string& key : {name("c.crt:key"), name("c.crt::$DATA"), name("k.pem:")}) {
        SCOPED_TRACE(key);
        OutputTarget target;
        errno = 0;
        EXPECT_FALSE(resolveOutputTarget(files(), key, target));
        EXPECT_EQ(errno, EINVAL) << std::strerror(errno);
        const Status problem = writePair(name("c.crt"), key);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->code(), failure::kOpenKeyFile.code);
        EXPECT_EQ(problem->detail().systemError, EINVAL) << describe(problem);
        EXPECT_EQ(read(folder_ / "c.crt"), "old certificate\n");
        EXPECT_EQ(namesIn(folder_), std::vector<std::string>{"c.crt"});
    }
}

// Scanners, indexers and backup agents open a file that was just written
// for a moment. A target held that way, with or without delete sharing,
// delays the commit until it is let go; one held past the rename's
// patience (about 2 s) fails the commit, and both names keep their old
// files.
TEST_F(WindowsFiles, CommitWaitsForAPassingHolderOfATarget) {
    using std::chrono::milliseconds;
    const struct {
        const char* what;
        const char* held;
        DWORD sharing;
        milliseconds holdFor;  // 0: until the commit is over
        bool commits;
    } cases[] = {
        {"certificate with delete sharing, for a moment", "c.crt", kShareAll, milliseconds(400), true},
        {"key with delete sharing, for a moment", "k.pem", kShareAll, milliseconds(400), true},
        {"certificate without delete sharing, for a moment", "c.crt", FILE_SHARE_READ | FILE_SHARE_WRITE,
         milliseconds(400), true},
        {"key without delete sharing, for a moment", "k.pem", FILE_SHARE_READ | FILE_SHARE_WRITE, milliseconds(400),
         true},
        {"key without delete sharing, past the limit", "k.pem", FILE_SHARE_READ | FILE_SHARE_WRITE, milliseconds(0),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(folder_ / "c.crt", "old certificate\n");
        writeText(folder_ / "k.pem", "old key\n");
        OutputPair pair;
        Status staged = lockPair(pair, name("c.crt"), name("k.pem"));
        if (!staged) staged = stageBoth(pair);
        ASSERT_FALSE(staged) << describe(staged);
        const HANDLE holder = CreateFileW((folder_ / c.held).wstring().c_str(), GENERIC_READ, c.sharing, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        std::thread letGo;
        if (c.holdFor.count() > 0)
            letGo = std::thread([&] {
                std::this_thread::sleep_for(c.holdFor);
                CloseHandle(holder);
            });
        const auto start = std::chrono::steady_clock::now();
        const Status problem = pair.commit();
        const auto took = std::chrono::steady_clock::now() - start;
        if (letGo.joinable()) {
            letGo.join();
        } else {
            CloseHandle(holder);
        }

        EXPECT_EQ(!problem, c.commits) << describe(problem);
        if (c.commits) {
            EXPECT_EQ(read(folder_ / "c.crt"), "new certificate\n");
            EXPECT_EQ(read(folder_ / "k.pem"), "new key\n");
        } else {
            EXPECT_GE(took, milliseconds(1900)) << "gave up before the holder had its time";
            ASSERT_TRUE(problem);
            EXPECT_EQ(problem->code(), failure::kSaveKey.code);
            EXPECT_EQ(problem->detail().fileName, name("k.pem"));
            EXPECT_EQ(problem->detail().systemError, EACCES) << describe(problem);
            EXPECT_EQ(read(folder_ / "c.crt"), "old certificate\n");
            EXPECT_EQ(read(folder_ / "k.pem"), "old key\n");
        }
        EXPECT_LT(took, std::chrono::seconds(5));
    }
    EXPECT_EQ(namesIn(folder_), (std::vector<std::string>{"c.crt", "k.pem"}));
}

// Names past MAX_PATH reach the files (the program is long-path aware and
// adds "\\?\" itself); a part longer than any file system keeps fails as
// too long, never as a missing file.
TEST_F(WindowsFiles, LongNamesAreWrittenAndTooLongOnesSaySo) {
    const std::wstring longPrefix = L"\\\\?\\";
    // The runtime's own calls do not reach these folders: removed here.
    struct RemovedAtEnd {
        std::wstring folder;
        ~RemovedAtEnd() { removeTree(folder); }
        static void removeTree(const std::wstring& folder) {
            WIN32_FIND_DATAW entry;
            const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
            if (search != INVALID_HANDLE_VALUE) {
                do {
                    const std::wstring last = entry.cFileName;
                    if (last == L"." || last == L"..") continue;
                    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                        removeTree(folder + L"\\" + last);
                    } else {
                        DeleteFileW((folder + L"\\" + last).c_str());
                    }
                } while (FindNextFileW(search, &entry));
                FindClose(search);
            }
            RemoveDirectoryW(folder.c_str());
        }
    } removed{longPrefix + (folder_ / std::string(100, 'd')).wstring()};
    stdfs::path deep = folder_;
    for (const char part : {'d', 'e', 'f'}) {
        deep /= std::string(100, part);
        ASSERT_TRUE(CreateDirectoryW((longPrefix + deep.wstring()).c_str(), nullptr)) << GetLastError();
    }
    ASSERT_GT(deep.wstring().size(), static_cast<size_t>(MAX_PATH));
    Status problem = writePair((deep / "c.crt").u8string(), (deep / "k.pem").u8string());
    ASSERT_FALSE(problem) << describe(problem);
    for (const auto& [last, content] : {std::pair{"c.crt", "new certificate\n"}, std::pair{"k.pem", "new key\n"}}) {
        std::ifstream in(stdfs::path(longPrefix + (deep / last).wstring()), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << last;
    }
    std::vector<std::string> listed;
    ASSERT_TRUE(files().listFolder(deep.u8string(), listed)) << std::strerror(errno);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"c.crt", "k.pem"}));

    const std::string tooLong = name(std::string(300, 'k') + ".pem");
    problem = writePair(name("c.crt"), tooLong);
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->detail().fileName, tooLong);
    EXPECT_EQ(problem->detail().systemError, ENAMETOOLONG) << describe(problem);
    fs::FileStatus status;
    errno = 0;
    EXPECT_FALSE(files().status(tooLong, status));
    EXPECT_EQ(errno, ENAMETOOLONG) << std::strerror(errno);
}

// What a status says about a file's owner and names, which decide whether
// a lock file's record is trusted: files of this run are the user's, a
// second hard link shows, and a file the Administrators own is the user's
// only in an elevated run.
TEST_F(WindowsFiles, StatusTellsTheUsersFilesAndTheirNames) {
    writeText(folder_ / "mine", "x\n");
    fs::FileStatus status;
    ASSERT_TRUE(files().status(name("mine"), status)) << std::strerror(errno);
    EXPECT_TRUE(status.ownedByUser);
    EXPECT_EQ(status.links, 1u);
    ASSERT_TRUE(CreateHardLinkW((folder_ / "second").wstring().c_str(), (folder_ / "mine").wstring().c_str(), nullptr));
    for (const char* last : {"mine", "second"}) {
        SCOPED_TRACE(last);
        ASSERT_TRUE(files().status(name(last), status)) << std::strerror(errno);
        EXPECT_EQ(status.links, 2u);
        EXPECT_TRUE(status.ownedByUser);
    }
    fs::File lock;
    ASSERT_TRUE(files().openLockFile(name(kLockFileName), lock)) << std::strerror(errno);
    ASSERT_TRUE(files().statusOf(lock, status));
    EXPECT_TRUE(status.ownedByUser) << "a lock file this run made";

    // Where the system keeps the owner given at creation (Windows, for a
    // member of Administrators), a file of that group.
    createWithAccessList(folder_ / "administrators", forUser("O:BAD:(A;;FA;;;%U)"), "x\n");
    const HANDLE file = CreateFileW((folder_ / "administrators").wstring().c_str(), READ_CONTROL, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string owner = fs::windows::ownerSidText(file);
    CloseHandle(file);
    if (owner == "S-1-5-32-544") {
        ASSERT_TRUE(files().status(name("administrators"), status)) << std::strerror(errno);
        EXPECT_EQ(status.ownedByUser, files().runsAsAdministrator());
    } else {
        std::printf("(the system made %s the owner: the Administrators' file is the unit table's case)\n",
                    owner.c_str());
    }
}

// The volume of a local folder keeps access lists; a folder that does not
// exist has no volume to ask.
TEST_F(WindowsFiles, VolumeOfAFolderTellsWhetherItKeepsAccessLists) {
    bool keeps = false;
    ASSERT_TRUE(files().keepsAccessLists(folder_.u8string(), keeps)) << std::strerror(errno);
    EXPECT_TRUE(keeps);
    errno = 0;
    EXPECT_FALSE(files().keepsAccessLists(name("missing"), keeps));
    EXPECT_EQ(errno, ENOENT) << std::strerror(errno);
    // The flags as NTFS and FAT32 report them (GetVolumeInformation).
    EXPECT_TRUE(fs::windows::keepsAccessLists(0x03E706FF));
    EXPECT_FALSE(fs::windows::keepsAccessLists(0x00020006));
}

// A folder's flush is asked of the system where it can be; a folder that
// cannot be opened to be flushed is no failure, a missing one is.
TEST_F(WindowsFiles, FolderFlushTakesWhatTheSystemOffers) {
    EXPECT_TRUE(files().flushFolder(folder_.u8string())) << std::strerror(errno);
    errno = 0;
    EXPECT_FALSE(files().flushFolder(name("missing")));
    EXPECT_EQ(errno, ENOENT) << std::strerror(errno);
}

// Device names are devices as the system reads the name, which changed
// with Windows 11: there "COM1.txt", "CON.TXT" and "CON" in a folder are
// ordinary files, and only a bare device name and NUL in any folder stay
// devices; older systems (and Wine) read all of them as devices. The
// program asks the system, so it writes a file wherever the system would.
TEST_F(WindowsFiles, DeviceNamesAreDevicesWhereTheSystemReadsThemSo) {
    const struct {
        std::string name;
        bool deviceEverywhere;
    } cases[] = {
        {"NUL", true}, {"CON", true}, {name("NUL"), true}, {name("COM1.txt"), false}, {name("CON.TXT"), false},
        {name("con"), false}, {name("report.txt"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wchar_t full[1024];
        const std::wstring wide = stdfs::u8path(c.name).wstring();
        ASSERT_GT(GetFullPathNameW(wide.c_str(), 1024, full, nullptr), 0u);
        const bool systemSaysDevice = std::wstring(full).rfind(L"\\\\.\\", 0) == 0;
        if (c.deviceEverywhere) {
            EXPECT_TRUE(systemSaysDevice) << "the system changed its rule again";
        }
        fs::FileStatus status;
        ASSERT_TRUE(files().status(c.name, status)) << std::strerror(errno);
        EXPECT_EQ(status.kind, systemSaysDevice ? fs::FileKind::kOther : fs::FileKind::kMissing);
    }
}

}  // namespace
}  // namespace kelvo
