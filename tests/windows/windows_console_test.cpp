// What a Windows console user and a Windows parent process see of the real
// program: argv[0] as typed in the usage text, CRLF line ends on standard
// output, LF on standard error once the error channel switched it to binary, and
// the result code as the whole signed 32-bit exit code; Ctrl+C and
// Ctrl+Break in its console remove its temporary files and end it as such
// a key ends any console program.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "ca/ca_settings.h"
#include "hosts/host_list.h"
#include "output/commit_record.h"
#include "tests/support/console_text.h"
#include "tests/support/constants.h"
#include "tests/support/failure_line.h"
#include "tests/support/files.h"
#include "tests/support/test_ca.h"
#include "tests/support/windows_process.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// The machine's host name and the IPv4 addresses the resolver gives for it,
// in its order, as this test process sees them.
std::string systemHostName() {
    char name[257] = {};
    return gethostname(name, sizeof name) == 0 ? name : "";
}

std::vector<std::string> resolvedAddresses(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    std::vector<std::string> addresses;
    if (getaddrinfo(hostName.c_str(), nullptr, &hints, &results) != 0) return addresses;
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        if (result->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
        if (std::string(text) != "0.0.0.0" && std::count(addresses.begin(), addresses.end(), text) == 0)
            addresses.push_back(text);
    }
    freeaddrinfo(results);
    return addresses;
}

// The host name of the network configuration, which may differ from it.
std::string networkHostName() {
    ULONG size = 0;
    if (GetNetworkParams(nullptr, &size) != ERROR_BUFFER_OVERFLOW) return "";
    std::vector<unsigned char> buffer(size);
    auto* info = reinterpret_cast<FIXED_INFO*>(buffer.data());
    return GetNetworkParams(info, &size) == NO_ERROR ? info->HostName : "";
}

struct SocketsLibrary {
    SocketsLibrary() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~SocketsLibrary() { WSACleanup(); }
};

// The installed program in bin/ with the CA settings beside it, run from work/.
class WindowsConsole : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One directory per process: ctest runs each test in a process of its own, in parallel.
        root_ = new fs::path(fs::path(::testing::TempDir()) /
                             ("kelvo-windows-console-" + std::to_string(GetCurrentProcessId())));
        fs::remove_all(*root_);
        fs::create_directories(*root_ / "bin");
        fs::create_directories(*root_ / "work");
        // Under ctest the build's path is on the drive that maps the Unix root.
        fs::copy_file(fs::absolute(KELVO_PROGRAM_PATH), program());
        fs::copy_file(fs::absolute(KELVO_SEAMS_PROGRAM_PATH), seamsProgram());
        const test::TestCa ca = test::makeTestCa(2048, "KELVO Windows Console Test CA");
        test::writeFile(*root_ / "bin" / kCaSettingsFileName,
                        test::settingsText(test::certificatePem(ca.certificate.get()), test::privateKeyPem(ca.key.get())));
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(*root_, ignored);
        delete root_;
    }
    static fs::path program() { return *root_ / "bin" / "kelvo_certificates.exe"; }
    // The test build: it stops at the point KELVO_TEST_PAUSE_AT names.
    static fs::path seamsProgram() { return *root_ / "bin" / "kelvo_certificates_seams.exe"; }
    static fs::path work() { return *root_ / "work"; }

    static test::WindowsRun run(const std::vector<std::string>& argv) {
        test::WindowsRun result = test::runWindowsProgram(program().string(), argv, work().string());
        EXPECT_TRUE(result.started);
        EXPECT_FALSE(result.timedOut);
        return result;
    }

    static fs::path* root_;
};

fs::path* WindowsConsole::root_ = nullptr;

TEST_F(WindowsConsole, UsageNamesTheProgramAsInvokedWithCrLfLines) {
    const struct {
        std::vector<std::string> argv;
        int32_t exitCode;
        const char* rejected;  // the argument named as invalid; null: help
    } cases[] = {
        {{"kelvo_certificates", "-h"}, 0, nullptr},
        {{"..\\bin\\KELVO_CERTIFICATES.EXE", "-help"}, 0, nullptr},
        {{"C:\\Program Files\\kelvo\\kelvo_certificates.exe", "-x"}, -1, "-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(test::windowsCommandLine(c.argv));
        const test::WindowsRun result = run(c.argv);
        EXPECT_EQ(result.exitCode, c.exitCode);
        const std::string out = test::textModeLines(result.out);
        ASSERT_NE(out.rfind("(not in text mode) ", 0), 0u) << "not all lines end in CRLF: " << result.out;
        EXPECT_EQ(out, c.rejected ? test::rejectedText(c.rejected, c.argv[0]) : test::usageText(c.argv[0]));
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(WindowsConsole, SuccessWritesCrLfOutputLfErrorsAndLfFiles) {
    const test::WindowsRun result = run({"kelvo_certificates", "-host", "web01", "-host", "10.0.0.5", "-cert",
                                         "c.crt", "-key", "k.pem", "-passwd", "secret"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(test::textModeLines(result.out), test::successText(test::commonNameOf("web01"), "c.crt", "k.pem"));
    EXPECT_EQ(result.err, test::hostsText({"web01", "10.0.0.5"}));
    const std::string certificate = test::readFile(work() / "c.crt");
    const std::string key = test::readFile(work() / "k.pem");
    EXPECT_EQ(certificate.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(key.rfind("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n", 0), 0u);
    EXPECT_EQ(certificate.find('\r'), std::string::npos);
    EXPECT_EQ(key.find('\r'), std::string::npos);
}

TEST_F(WindowsConsole, FailuresExitWithTheWholeCodeAndReportInOrder) {
    const struct {
        std::vector<std::string> args;
        int32_t exitCode;
        std::string err;
    } cases[] = {
        {{"-host", "web01", "-cert", "missing\\c.crt", "-key", "k2.pem"},
         -67,
         "\nAdding hosts: web01\n"
         "missing\\c.crt: No such file or directory\n" +
             test::failureLine(failure::kOpenCertificateFile) + "\n"},
        {{"-host", "web01", "-key", "missing\\k.pem"},
         -33,
         "missing\\k.pem: No such file or directory\n" +
             test::failureLine(failure::kOpenKeyFile) + "\n"},
        {{"-host", "web01", "-cert", "same.pem", "-key", ".\\SAME.PEM"},
         -2,
         test::failureLine(failure::kSameOutputFile) + "\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"kelvo_certificates"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(test::windowsCommandLine(argv));
        const test::WindowsRun result = run(argv);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(result.out.empty());
        EXPECT_NE(test::textModeLines(result.out).rfind("(not in text mode) ", 0), 0u) << "every line ends in CRLF";
    }
}

// The test build started on a certificate and key that exist, in a console
// of its own, and stopped at moment (KELVO_TEST_PAUSE_AT); nothing started
// when the run ended before it got there.
struct PausedRun {
    PROCESS_INFORMATION process{};
    fs::path marker;  // exists while the run waits; removing it lets the run go on
    bool paused = false;
};

PausedRun startPausedAt(const fs::path& program, const fs::path& folder, const char* moment) {
    PausedRun run;
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "c.crt", std::ios::binary) << "old certificate\n";
    std::ofstream(folder / "k.pem", std::ios::binary) << "old key\n";
    run.marker = folder.parent_path() / (folder.filename().string() + ".paused");
    fs::remove(run.marker);

    SetEnvironmentVariableA(test::kPauseAtVariable, moment);
    SetEnvironmentVariableA(test::kPauseFileVariable, run.marker.string().c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    std::string commandLine = test::windowsCommandLine(
        {"kelvo_certificates", "-host", "web01", "-cert", "c.crt", "-key", "k.pem", "-passwd", "secret"});
    const bool started = CreateProcessA(program.string().c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                        CREATE_NEW_CONSOLE, nullptr, folder.string().c_str(), &startup, &run.process) != 0;
    SetEnvironmentVariableA(test::kPauseAtVariable, nullptr);
    SetEnvironmentVariableA(test::kPauseFileVariable, nullptr);
    EXPECT_TRUE(started) << "error " << GetLastError();
    if (!started) return run;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(run.marker) && WaitForSingleObject(run.process.hProcess, 10) == WAIT_TIMEOUT &&
           std::chrono::steady_clock::now() < deadline) {
    }
    run.paused = fs::exists(run.marker);
    EXPECT_TRUE(run.paused) << "the run never reached " << moment;
    return run;
}

// Waits for the run's end (at most 30 s, then ends it) and gives its exit code.
int32_t finish(PausedRun& run) {
    if (WaitForSingleObject(run.process.hProcess, 30000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the run did not end";
        fs::remove(run.marker);
        TerminateProcess(run.process.hProcess, 1);
        WaitForSingleObject(run.process.hProcess, INFINITE);
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(run.process.hProcess, &exitCode);
    CloseHandle(run.process.hThread);
    CloseHandle(run.process.hProcess);
    fs::remove(run.marker);
    return static_cast<int32_t>(exitCode);
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An interrupted run may leave no file at a name that had none.
std::string contentOf(const fs::path& file) { return fs::exists(file) ? test::readFile(file) : ""; }

// What an interruption of the test build at one moment of its run left.
struct Interrupted {
    bool delivered = false;     // false: the system would not raise the event
    int32_t exitCode = 0;
    bool sawTemporary = false;  // a file of the pair was on disk at that moment
    std::string certificate;
    std::string key;
    std::vector<std::string> names;
};

// Lets the test build stop at moment and has a helper attached to its
// console raise event there, as a user's key press would. Within a commit
// the run is let go on once the event is raised: the interruption waits for
// the commit.
Interrupted interruptAt(const fs::path& program, const fs::path& folder, const char* moment, DWORD event,
                        bool withinCommit) {
    Interrupted result;
    PausedRun run = startPausedAt(program, folder, moment);
    if (run.process.hProcess == nullptr) return result;
    for (const auto& entry : fs::directory_iterator(folder))
        result.sawTemporary = result.sawTemporary || isReservedName(entry.path().filename().string());

    std::string helperLine = test::windowsCommandLine(
        {"send_console_event", std::to_string(run.process.dwProcessId), std::to_string(event)});
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION helper{};
    if (CreateProcessA(KELVO_SEND_EVENT_PATH, helperLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                       nullptr, &startup, &helper)) {
        WaitForSingleObject(helper.hProcess, 30000);
        DWORD helperCode = 1;
        GetExitCodeProcess(helper.hProcess, &helperCode);
        result.delivered = helperCode != 3;
        EXPECT_EQ(helperCode == 0 || helperCode == 3, true) << "helper exit status " << helperCode;
        CloseHandle(helper.hThread);
        CloseHandle(helper.hProcess);
    } else {
        ADD_FAILURE() << "cannot start the helper: error " << GetLastError();
    }
    // Not delivered: the run goes on from its pause and finishes by itself.
    if (!result.delivered || withinCommit) fs::remove(run.marker);
    result.exitCode = finish(run);
    result.certificate = contentOf(folder / "c.crt");
    result.key = contentOf(folder / "k.pem");
    result.names = namesIn(folder);
    return result;
}

// The status of a console program that Ctrl+C (or Ctrl+Break) ended.
constexpr int32_t kControlCExit = static_cast<int32_t>(0xC000013A);

// Before any file exists and with the key's temporary file on disk, the
// names keep what they held, no temporary file stays, and the run ends with
// the interrupted status. Within the commit the interruption waits for it,
// then ends the run: both names hold the new pair.
void expectInterruptionLeavesBothNames(const fs::path& program, const fs::path& work, DWORD event,
                                       const char* eventName) {
    const struct {
        const char* moment;
        bool temporaryOnDisk;
        bool withinCommit;
    } cases[] = {{"keygen", false, false}, {"temporaries", true, false}, {"commit", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(eventName) + " at " + c.moment);
        const Interrupted result = interruptAt(program, work / (std::string(eventName) + "-" + c.moment), c.moment,
                                               event, c.withinCommit);
        if (!result.delivered)
            GTEST_SKIP() << "GenerateConsoleCtrlEvent refuses " << eventName
                         << " here (Wine 8 raises only Ctrl+C), so it cannot reach the program";
        EXPECT_EQ(result.sawTemporary, c.temporaryOnDisk);
        EXPECT_EQ(result.names, (std::vector<std::string>{"c.crt", "k.pem"}));
        EXPECT_EQ(result.exitCode, kControlCExit) << std::hex << result.exitCode;
        if (!c.withinCommit) {
            EXPECT_EQ(result.certificate, "old certificate\n");
            EXPECT_EQ(result.key, "old key\n");
            continue;
        }
        EXPECT_EQ(result.certificate.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << result.certificate;
        EXPECT_EQ(result.key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << result.key;
    }
}

TEST_F(WindowsConsole, CtrlCLeavesBothNamesAsTheyWere) {
    expectInterruptionLeavesBothNames(seamsProgram(), work(), CTRL_C_EVENT, "Ctrl+C");
}

TEST_F(WindowsConsole, CtrlBreakLeavesBothNamesAsTheyWere) {
    expectInterruptionLeavesBothNames(seamsProgram(), work(), CTRL_BREAK_EVENT, "Ctrl+Break");
}

// This test's console, switched to a legacy code page, that the program
// under test shares as its standard streams: what a user at cmd.exe has.
// Wine keeps a code page only for the console of a terminal, so the test
// needs one (CTest runs it under script(1) for that).
class LegacyConsole {
public:
    static constexpr UINT kLegacyCodePage = 850;

    LegacyConsole() : found_(GetConsoleOutputCP()) {
        if (found_ == 0) return;
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        input_ = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                             OPEN_EXISTING, 0, nullptr);
        output_ = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherited, OPEN_EXISTING, 0, nullptr);
        ready_ = input_ != INVALID_HANDLE_VALUE && output_ != INVALID_HANDLE_VALUE &&
                 SetConsoleOutputCP(kLegacyCodePage) && SetConsoleCtrlHandler(stayOnEvent, TRUE) &&
                 SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C on, for the children too
    }
    ~LegacyConsole() {
        SetConsoleCtrlHandler(stayOnEvent, FALSE);
        if (found_ != 0) SetConsoleOutputCP(found_);
        if (input_ != INVALID_HANDLE_VALUE) CloseHandle(input_);
        if (output_ != INVALID_HANDLE_VALUE) CloseHandle(output_);
    }
    bool ready() const { return ready_; }

    // Starts program on this console with the command line of argv, in
    // folder; the caller waits for it and closes the handles.
    PROCESS_INFORMATION start(const fs::path& program, const std::vector<std::string>& argv,
                              const fs::path& folder) const {
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input_;
        startup.hStdOutput = output_;
        startup.hStdError = output_;
        std::string commandLine = test::windowsCommandLine(argv);
        PROCESS_INFORMATION process{};
        if (!CreateProcessA(program.string().c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                            folder.string().c_str(), &startup, &process))
            ADD_FAILURE() << "cannot start " << program.string() << ": error " << GetLastError();
        return process;
    }

    // Everything the screen buffer shows, as UTF-8, one line per row
    // without its trailing blanks.
    std::string screen() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (!GetConsoleScreenBufferInfo(output_, &info)) return "";
        std::string text;
        for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
            std::wstring cells(static_cast<size_t>(info.dwSize.X), L' ');
            DWORD read = 0;
            ReadConsoleOutputCharacterW(output_, cells.data(), static_cast<DWORD>(cells.size()), COORD{0, row},
                                        &read);
            cells.resize(read);
            cells.erase(cells.find_last_not_of(L' ') + 1);
            const int size = WideCharToMultiByte(CP_UTF8, 0, cells.data(), static_cast<int>(cells.size()), nullptr,
                                                 0, nullptr, nullptr);
            std::string line(static_cast<size_t>(size), '\0');
            WideCharToMultiByte(CP_UTF8, 0, cells.data(), static_cast<int>(cells.size()), line.data(), size, nullptr,
                                nullptr);
            text += line + "\n";
        }
        return text;
    }

private:
    // This process shares the console with the program: a Ctrl+C raised
    // for the program must not end the test.
    static BOOL WINAPI stayOnEvent(DWORD) { return TRUE; }

    UINT found_;
    bool ready_ = false;
    HANDLE input_ = INVALID_HANDLE_VALUE;
    HANDLE output_ = INVALID_HANDLE_VALUE;
};

bool underWine() { return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr; }

int32_t waitForExit(const PROCESS_INFORMATION& process) {
    DWORD exitCode = 1;
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the run did not end";
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int32_t>(exitCode);
}

// The console shows UTF-8 while the program runs, so names outside the
// legacy code page appear as typed, and it gets its code page back at every
// end: success, a failure, Ctrl+C.
TEST_F(WindowsConsole, ConsoleShowsUtf8WhileRunningAndGetsItsCodePageBack) {
    if (GetConsoleOutputCP() == 0) GTEST_SKIP() << "no console with a code page (under Wine: not on a terminal)";
    const LegacyConsole console;
    ASSERT_TRUE(console.ready()) << "the console refuses: error " << GetLastError();
    const std::string certificate = "\xD1\x81\xD0\xB5\xD1\x80\xD1\x82.crt";  // серт.crt
    const std::string key = "\xE5\xAF\x86\xE9\x92\xA5\xF0\x9F\x94\x91.pem";     // 密钥🔑.pem

    const int32_t success = waitForExit(console.start(
        program(), {"kelvo_certificates", "-host", "web01", "-cert", certificate, "-key", key}, work()));
    EXPECT_EQ(success, 0);
    EXPECT_EQ(GetConsoleOutputCP(), LegacyConsole::kLegacyCodePage) << "after a success";
    // Wine's C runtime hands text-mode console writes to the console as
    // Latin-1 whatever its code page; Windows' passes the bytes on.
    if (!underWine()) {
        const std::string screen = console.screen();
        EXPECT_NE(screen.find("Certificate   : " + certificate + "\n"), std::string::npos) << screen;
        EXPECT_NE(screen.find("Key           : " + key + "\n"), std::string::npos) << screen;
    }
    EXPECT_TRUE(fs::exists(fs::u8path(work().string() + "\\" + certificate)));

    const int32_t refused = waitForExit(
        console.start(program(), {"kelvo_certificates", "-host", "a\xE2\x98\x83.example"}, work()));
    EXPECT_EQ(refused, failure::kHostNameWithoutALabel.code);
    EXPECT_EQ(GetConsoleOutputCP(), LegacyConsole::kLegacyCodePage) << "after a failure";

    // Paused before its key is made, then Ctrl+C on the console.
    const fs::path marker = work() / "code-page.paused";
    fs::remove(marker);
    SetEnvironmentVariableA(test::kPauseAtVariable, "keygen");
    SetEnvironmentVariableA(test::kPauseFileVariable, marker.string().c_str());
    const PROCESS_INFORMATION paused =
        console.start(seamsProgram(), {"kelvo_certificates", "-host", "web01", "-cert", "p.crt", "-key", "p.pem"},
                      work());
    SetEnvironmentVariableA(test::kPauseAtVariable, nullptr);
    SetEnvironmentVariableA(test::kPauseFileVariable, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && WaitForSingleObject(paused.hProcess, 10) == WAIT_TIMEOUT &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(fs::exists(marker)) << "the run never reached its pause";
    EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8)) << "while it runs";
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << "error " << GetLastError();
    EXPECT_EQ(waitForExit(paused), kControlCExit);
    fs::remove(marker);
    EXPECT_EQ(GetConsoleOutputCP(), LegacyConsole::kLegacyCodePage) << "after Ctrl+C";
}

// The CA pass phrase typed at a console that reads in a legacy code page
// opens a key protected under either form of the text: that code page's
// bytes, or UTF-8 (as -passwd gives it, and a console of another machine
// may); a wrong one fails with -68 as before. Typed as key events, as a
// keyboard gives them, into the console's input ahead of the prompt.
TEST_F(WindowsConsole, TypedPassPhraseOpensAKeyProtectedInEitherEncoding) {
    if (GetConsoleOutputCP() == 0) GTEST_SKIP() << "no console with a code page (under Wine: not on a terminal)";
    const LegacyConsole console;
    ASSERT_TRUE(console.ready()) << "the console refuses: error " << GetLastError();
    const UINT inputFound = GetConsoleCP();
    ASSERT_TRUE(SetConsoleCP(LegacyConsole::kLegacyCodePage)) << "error " << GetLastError();
    const HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(input, INVALID_HANDLE_VALUE);
    const auto type = [&](const std::wstring& text) {
        std::vector<INPUT_RECORD> keys;
        for (const wchar_t character : text + L"\r") {
            for (const BOOL down : {TRUE, FALSE}) {
                INPUT_RECORD key{};
                key.EventType = KEY_EVENT;
                key.Event.KeyEvent.bKeyDown = down;
                key.Event.KeyEvent.wRepeatCount = 1;
                key.Event.KeyEvent.wVirtualKeyCode = character == L'\r' ? VK_RETURN : 0;
                key.Event.KeyEvent.uChar.UnicodeChar = character;
                keys.push_back(key);
            }
        }
        DWORD written = 0;
        return WriteConsoleInputW(input, keys.data(), static_cast<DWORD>(keys.size()), &written) &&
               written == keys.size();
    };

    const fs::path bin = work().parent_path() / "typed";
    fs::create_directories(bin);
    fs::copy_file(program(), bin / "kelvo_certificates.exe", fs::copy_options::overwrite_existing);
    const test::TestCa ca = test::makeTestCa(2048, "KELVO Typed Pass Phrase Test CA");
    const std::wstring typed = L"p\u00E4ssw\u00F6rd";     // pässwörd
    const std::string utf8 = "p\xC3\xA4ssw\xC3\xB6rd";    // its UTF-8 bytes
    const std::string legacy = "p\x84ssw\x94rd";         // its bytes in code page 850
    const struct {
        const char* what;
        std::string protectedWith;
        std::wstring typed;
        int32_t exitCode;
    } cases[] = {
        {"key protected in UTF-8", utf8, typed, 0},
        {"key protected in the console's code page", legacy, typed, 0},
        {"a wrong pass phrase", utf8, L"p\u00E4sswort", failure::kLoadCaKey.code},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BioPtr out(BIO_new(BIO_s_mem()));
        ASSERT_TRUE(out && PEM_write_bio_PKCS8PrivateKey(out.get(), ca.key.get(), EVP_aes_256_cbc(),
                                                         c.protectedWith.data(),
                                                         static_cast<int>(c.protectedWith.size()), nullptr,
                                                         nullptr) == 1);
        char* pem = nullptr;
        const long length = BIO_get_mem_data(out.get(), &pem);
        test::writeFile(bin / kCaSettingsFileName,
                        test::settingsText(test::certificatePem(ca.certificate.get()),
                                           std::string(pem, static_cast<size_t>(length))));
        fs::remove(work() / "typed.crt");
        ASSERT_TRUE(type(c.typed)) << "error " << GetLastError();
        const int32_t exitCode = waitForExit(console.start(
            bin / "kelvo_certificates.exe",
            {"kelvo_certificates", "-host", "web01", "-cert", "typed.crt", "-key", "typed.pem"}, work()));
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(fs::exists(work() / "typed.crt"), c.exitCode == 0);
        FlushConsoleInputBuffer(input);
    }
    CloseHandle(input);
    SetConsoleCP(inputFound);
}

// A run ended by TerminateProcess between the two renames of its commit
// leaves the new certificate beside the old key. The next run into that
// folder completes the commit before anything else, even one that then
// fails, and both names hold the ended run's pair; a run after that
// replaces it as usual.
TEST_F(WindowsConsole, RunEndedBetweenTheRenamesIsCompletedByTheNextRun) {
    const fs::path folder = work() / "ended";
    PausedRun ended = startPausedAt(seamsProgram(), folder, "between-renames");
    ASSERT_TRUE(ended.paused);
    const std::string newCertificate = test::readFile(folder / "c.crt");
    std::string newKey;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string last = entry.path().filename().string();
        if (last.size() > 8 && last.compare(last.size() - 8, 8, ".key.new") == 0) newKey = test::readFile(entry.path());
    }
    ASSERT_NE(newCertificate, "old certificate\n");
    ASSERT_NE(newKey, "");
    EXPECT_EQ(test::readFile(folder / "k.pem"), "old key\n");
    TerminateProcess(ended.process.hProcess, 9);
    EXPECT_EQ(finish(ended), 9);

    const test::WindowsRun failing = test::runWindowsProgram(
        program().string(), {"kelvo_certificates", "-host", "web01", "-cert", "c.crt", "-key", "missing\\k.pem"},
        folder.string());
    EXPECT_EQ(failing.exitCode, -33) << failing.err;
    EXPECT_EQ(test::readFile(folder / "c.crt"), newCertificate);
    EXPECT_EQ(test::readFile(folder / "k.pem"), newKey);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"c.crt", "k.pem"}));

    const test::WindowsRun good = test::runWindowsProgram(
        program().string(), {"kelvo_certificates", "-host", "web01", "-cert", "c.crt", "-key", "k.pem"},
        folder.string());
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_NE(test::readFile(folder / "c.crt"), newCertificate);
    EXPECT_NE(test::readFile(folder / "k.pem"), newKey);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"c.crt", "k.pem"}));
}

// Names that Windows reads as one file, new or existing: the run stops
// with -2 before it touches anything, the name that exists keeps its file.
TEST_F(WindowsConsole, SpellingsOfOneFileStopTheRunBeforeAnythingIsTouched) {
    const struct {
        const char* certificate;
        const char* key;
    } cases[] = {
        {"x.pem", "x.pem."},
        {"x.pem", "x.pem "},
        {u8"\u00c9.pem", u8"\u00e9.pem"},  // É and é
    };
    for (const bool exists : {false, true}) {
        for (const auto& c : cases) {
            const fs::path folder = work() / (exists ? "existing" : "new");
            fs::remove_all(folder);
            fs::create_directories(folder);
            if (exists) test::writeFile(folder / fs::u8path(c.certificate), "old\n");
            const std::vector<std::string> argv = {"kelvo_certificates", "-host", "web01", "-cert", c.certificate,
                                                   "-key", c.key};
            SCOPED_TRACE(test::windowsCommandLine(argv) + (exists ? " (existing)" : " (new)"));
            const test::WindowsRun result = test::runWindowsProgram(program().string(), argv, folder.string());
            EXPECT_EQ(result.exitCode, -2) << result.err;
            EXPECT_EQ(result.err, test::failureLine(failure::kSameOutputFile) + "\n");
            EXPECT_EQ(namesIn(folder), exists ? std::vector<std::string>{fs::u8path(c.certificate).string()}
                                              : std::vector<std::string>{});
            if (exists) {
                EXPECT_EQ(test::readFile(folder / fs::u8path(c.certificate)), "old\n");
            }
        }
    }
}

// The real Windows calls on whatever network the tests run on (under Wine:
// the Linux host's name and resolver), so only the shape is fixed.
TEST_F(WindowsConsole, DiscoveryStartsWithTheHostNameAndEndsWithLocalhost) {
    const SocketsLibrary sockets;
    const std::string hostName = systemHostName();
    ASSERT_NE(hostName, "");
    const test::WindowsRun result = run({"kelvo_certificates"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(test::textModeLines(result.out).find(test::issuingText(test::commonNameOf(hostName))), std::string::npos)
        << result.out;

    const std::string marker = "\nAdding hosts:";
    const size_t start = result.err.find(marker);
    ASSERT_NE(start, std::string::npos) << result.err;
    std::istringstream line(result.err.substr(start + marker.size(),
                                              result.err.find('\n', start + 1) - start - marker.size()));
    std::vector<std::string> names, addresses;
    for (std::string host; line >> host;) (isIPv4Address(host) ? addresses : names).push_back(host);

    // H, H joined with each suffix, the configuration's N and N joined
    // with each suffix, localhost.
    ASSERT_GE(names.size(), 2u) << result.err;
    EXPECT_EQ(names.front(), hostName);
    EXPECT_EQ(names.back(), "localhost");
    const std::string otherName = networkHostName();
    const auto qualifies = [](const std::string& name, const std::string& base) {
        return name.size() > base.size() + 1 && name.compare(0, base.size() + 1, base + ".") == 0;
    };
    size_t next = 1;
    while (next + 1 < names.size() && qualifies(names[next], hostName)) ++next;
    if (!otherName.empty() && _stricmp(otherName.c_str(), hostName.c_str()) != 0) {
        ASSERT_LT(next + 1, names.size()) << "no " << otherName << ": " << result.err;
        EXPECT_EQ(names[next++], otherName);
        while (next + 1 < names.size() && qualifies(names[next], otherName)) ++next;
    }
    EXPECT_EQ(next + 1, names.size()) << "out of place: " << names[next];
    std::vector<std::string> expected = resolvedAddresses(hostName);
    if (std::count(expected.begin(), expected.end(), "127.0.0.1") == 0) expected.push_back("127.0.0.1");
    EXPECT_EQ(addresses, expected);
}

}  // namespace
}  // namespace kelvo
