// The program in the world around it: interrupted at each moment of a run,
// killed outright, run six times at once on a slow disk, pointed at
// devices, FIFOs, links, read-only files, mounts and its own descriptors
// redirected to files, started with standard descriptors closed, and short
// of memory. Every run must still leave both names as they were or both
// new and matching, and no temporary file.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cryptoenv/ossl_ptr.h"
#include "tests/hostile/surroundings.h"
#include "tests/support/certificate_names.h"
#include "tests/support/console_text.h"
#include "tests/support/failure_line.h"

namespace kelvo::hostile {
namespace {

struct NamedSignal {
    std::string name;
    int number;
};

// Every signal the program catches: each ends the process by default, and
// comes from a terminal, a user, another program, a timer or a limit.
// (SIGPOLL is SIGIO's other name.)
std::vector<NamedSignal> endingSignals() {
    return {{"SIGINT", SIGINT},       {"SIGTERM", SIGTERM},     {"SIGHUP", SIGHUP},
            {"SIGQUIT", SIGQUIT},     {"SIGALRM", SIGALRM},     {"SIGUSR1", SIGUSR1},
            {"SIGUSR2", SIGUSR2},     {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},
            {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},     {"SIGIO", SIGIO},
            {"SIGPWR", SIGPWR},       {"SIGSTKFLT", SIGSTKFLT}, {"SIGRTMIN", SIGRTMIN},
            {"SIGRTMIN+5", SIGRTMIN + 5}, {"SIGRTMAX", SIGRTMAX}};
}

// "locked": each output folder's lock held, before anything else is done
// there.
const char* const kMoments[] = {"keygen", "locked", "temporaries", "prompt", "commit"};

// Every signal the program catches ends the run by the same signal, with
// the earlier files kept (or, once the commit has begun, both new) and the
// prompt's echo back on; SIGINT at the prompt is Ctrl+C there, which cancels
// the entry, and the run fails with the unlock's code instead. A closed
// output channel changes nothing about the files, and the run goes on to
// its end.
TEST_F(Surroundings, InterruptionAtEachMomentKeepsOrCompletesThePair) {
    struct Row {
        std::string what;
        Interruption interruption;
    };
    std::vector<Row> rows = {{"standard output closed", {{}, 0, true, false}},
                             {"standard error closed", {{}, 0, false, true}}};
    for (const NamedSignal& signal : endingSignals()) rows.push_back({signal.name, {{}, signal.number}});
    for (const char* moment : kMoments) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what + " at " + moment);
            ProcessRequest request = plannedRun();
            stopAt(request, moment, row.interruption);
            const ProcessResult run = runProcess(request);
            ASSERT_TRUE(run.interrupted) << run.describe();
            const bool cancelsEntry = row.interruption.signal == SIGINT && std::string(moment) == "prompt";
            const int endsBy = cancelsEntry ? 0 : row.interruption.signal;
            EXPECT_EQ(run.signal, endsBy) << run.describe();
            if (row.interruption.signal == 0) EXPECT_EQ(run.exitStatus, 0) << run.describe();
            if (cancelsEntry) EXPECT_EQ(run.exitStatus, exitStatusOf(failure::kLoadCaKey.code)) << run.describe();
            EXPECT_EQ(judgeFiles(run, standardNames(endsBy)), "") << run.describe();
            EXPECT_TRUE(run.terminalEchoes) << "the prompt's echo was not put back";
        }
    }
}

// Signals that no watcher thread takes: SIGXFSZ from a real file size limit,
// which the system sends to the thread that wrote, and every signal where
// the watcher thread cannot start (refused here as a process limit refuses
// it). Handlers then do its work, and a commit in progress still holds an
// interruption back until it is done. At the prompt, too, a signal ends the
// run by itself, except SIGINT, which cancels the entry (the unlock fails),
// also when it comes after the echo went off and before any read began: a
// signal the prompt took there was once lost, and the run waited for ever.
TEST_F(Surroundings, SignalsNoWatcherTakesStillEndTheRunCleanly) {
    struct Row {
        std::string what;
        bool watcher;
        const char* moment;  // nullptr: none, the file size limit is met
        int signal;
        int endsBy;
        bool slowTerminal = false;  // the signal comes between echo off and the read
    };
    const Row rows[] = {
        {"file size limit", true, nullptr, 0, SIGXFSZ},
        {"file size limit, no watcher", false, nullptr, 0, SIGXFSZ},
        {"SIGINT with staged files, no watcher", false, "temporaries", SIGINT, SIGINT},
        {"SIGUSR1 with staged files, no watcher", false, "temporaries", SIGUSR1, SIGUSR1},
        {"SIGRTMIN with staged files, no watcher", false, "temporaries", SIGRTMIN, SIGRTMIN},
        {"SIGINT during the commit, no watcher", false, "commit", SIGINT, SIGINT},
        {"SIGTERM between the renames, no watcher", false, "between-renames", SIGTERM, SIGTERM},
        {"SIGUSR1 at the prompt, no watcher", false, "prompt", SIGUSR1, SIGUSR1},
        {"SIGTERM at the prompt, no watcher", false, "prompt", SIGTERM, SIGTERM},
        {"SIGINT at the prompt, no watcher", false, "prompt", SIGINT, 0},
        {"SIGINT at the prompt before the read, no watcher", false, "prompt", SIGINT, 0, true},
        {"SIGINT at the prompt before the read", true, "prompt", SIGINT, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ProcessRequest request = plannedRun();
        if (row.moment != nullptr) {
            stopAt(request, row.moment, Interruption{{}, row.signal});
        } else {
            useSettings(false);
            request.fileSizeLimit = 1024;  // less than the key file
        }
        std::string preloaded = row.watcher ? "" : KELVO_NO_THREADS;
        if (row.slowTerminal) preloaded += std::string(preloaded.empty() ? "" : ":") + KELVO_SLOW_TERMINAL;
        if (!preloaded.empty()) request.environment["LD_PRELOAD"] = preloaded;
        request.timeoutSeconds = 60;
        const ProcessResult run = runProcess(request);
        if (row.moment != nullptr) ASSERT_TRUE(run.interrupted) << run.describe();
        EXPECT_EQ(run.signal, row.endsBy) << run.describe();
        EXPECT_EQ(judgeFiles(run, standardNames(row.endsBy)), "") << run.describe();
        EXPECT_TRUE(run.terminalEchoes) << "the prompt's echo was not put back";
    }
}

// A signal that is there as the program starts (pending at exec, blocked by
// the parent) ends the usage and a run by that signal, the run with the
// earlier files kept and nothing left: the program blocks the signals it
// catches before anything else, and acts on one that came before its
// watcher started.
TEST_F(Surroundings, SignalPendingAtStartEndsUsageAndRun) {
    struct Row {
        const char* what;
        bool usage;
        NamedSignal signal;
    };
    const Row rows[] = {
        {"usage, SIGTERM", true, {"SIGTERM", SIGTERM}},
        {"usage, SIGRTMIN", true, {"SIGRTMIN", SIGRTMIN}},
        {"run, SIGINT", false, {"SIGINT", SIGINT}},
        {"run, SIGUSR1", false, {"SIGUSR1", SIGUSR1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ProcessRequest request = row.usage ? sandbox_.request({"-h"}) : plannedRun();
        request.pendingSignals = {row.signal.number};
        const ProcessResult run = runProcess(request);
        EXPECT_EQ(run.signal, row.signal.number) << run.describe();
        if (!row.usage) EXPECT_EQ(judgeFiles(run, standardNames(row.signal.number)), "") << run.describe();
    }
}

// A signal that came before the run's end ends it, also when the watcher
// thread has not taken it yet by then, or has taken it and not yet acted on
// it (a loaded machine): the parent never sees success for a run it
// interrupted, and a signal that came before the commit leaves the earlier
// files.
TEST_F(Surroundings, SignalTheWatcherHasNotActedOnYetStillEndsTheRun) {
    for (const char* slowWatcher : {"before", "after"}) {
        for (const char* moment : {"temporaries", "commit"}) {
            SCOPED_TRACE(std::string(moment) + ", watcher slow " + slowWatcher + " taking the signal");
            ProcessRequest request = plannedRun();
            stopAt(request, moment, Interruption{{}, SIGTERM});
            request.environment["LD_PRELOAD"] = KELVO_SLOW_WATCHER;
            request.environment["KELVO_SLOW_WATCHER_AT"] = slowWatcher;
            const ProcessResult run = runProcess(request);
            ASSERT_TRUE(run.interrupted) << run.describe();
            EXPECT_EQ(run.signal, SIGTERM) << run.describe();
            EXPECT_EQ(judgeFiles(run, standardNames(SIGTERM)), "") << run.describe();
            // Taken before the commit began: the commit never begins.
            if (std::string(moment) != "commit") {
                EXPECT_EQ(readFile(sandbox_.work() / kCertificate), kEarlierCertificate) << run.describe();
            }
        }
    }
}

// Interrupted as soon as it holds the folder's lock, a run takes its lock
// file with it: another user's run into that shared folder does not wait.
TEST_F(Surroundings, RunInterruptedOnceLockedLeavesNoLockForOtherUsers) {
    if (!isRoot()) GTEST_SKIP() << kNeedsSecondUser;
    const fs::path shared = sandbox_.work() / "out";
    sandbox_.shareWithEveryone({shared});
    fs::permissions(shared, fs::perms(01777));
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        ProcessRequest request = runIn(sandbox_, {"-host", "first.example", "-cert", "out/c.crt", "-key", "out/k.pem"});
        stopAt(request, "locked", Interruption{{}, signal});
        const ProcessResult run = runProcess(request);
        ASSERT_TRUE(run.interrupted) << run.describe();
        EXPECT_EQ(run.signal, signal) << run.describe();
        EXPECT_FALSE(fs::exists(fs::symlink_status(shared / ".kelvo_certificates.lock"))) << "the lock file was left";

        ProcessRequest other = runIn(sandbox_, {"-host", "other.example", "-cert", "out/o.crt", "-key", "out/o.pem"});
        other.unprivileged = true;
        other.environment["KELVO_TEST_LOCK_WAIT_MS"] = "200";
        const ProcessResult next = runProcess(other);
        EXPECT_EQ(next.exitStatus, 0) << next.describe();
        EXPECT_EQ(judgeFiles(next, {shared / "o.crt", shared / "o.pem", std::nullopt, std::nullopt, ""}), "");
        for (const char* name : {"o.crt", "o.pem", ".kelvo_certificates.lock"}) fs::remove(shared / name);
    }
}

// A signal ignored when the run starts (nohup's hang-up, a background job's
// Ctrl+C) stays ignored: the run goes on to its end.
TEST_F(Surroundings, SignalIgnoredAtStartStaysIgnored) {
    for (const int ignored : {SIGHUP, SIGINT, SIGUSR1}) {
        SCOPED_TRACE(ignored);
        ProcessRequest request = plannedRun();
        request.ignoredSignals = {ignored};
        stopAt(request, "temporaries", Interruption{{}, ignored});
        const ProcessResult run = runProcess(request);
        ASSERT_TRUE(run.interrupted) << run.describe();
        EXPECT_EQ(run.exitStatus, 0) << run.describe();
        EXPECT_EQ(judgeFiles(run, standardNames()), "") << run.describe();
    }
}

// What cannot be caught leaves temporary files behind; the next run that
// writes into the folder removes them, and only them.
TEST_F(Surroundings, NextRunClearsWhatAKilledRunLeft) {
    for (const char* moment : kMoments) {
        SCOPED_TRACE(std::string("SIGKILL at ") + moment);
        ProcessRequest killed = plannedRun();
        stopAt(killed, moment, Interruption{{}, SIGKILL});
        const ProcessResult first = runProcess(killed);
        ASSERT_EQ(first.signal, SIGKILL) << first.describe();
        const fs::path unrelated = sandbox_.work() / "out" / ".kelvo_certificates-notours.tmp";
        writeFile(unrelated, "someone else's\n");

        useSettings(false);
        ProcessRequest again = plannedRun();
        const ProcessResult second = runProcess(again);
        EXPECT_EQ(second.exitStatus, 0) << second.describe();
        OutputNames names = standardNames();
        EXPECT_TRUE(fs::exists(unrelated)) << "a file that no run of ours made was removed";
        fs::remove(unrelated);
        EXPECT_EQ(judgeFiles(second, names), "") << second.describe();
    }
}

// Six runs on the same names at once, on a disk whose syncs take uneven
// times: each ends with a pair that belongs together.
TEST_F(Surroundings, ConcurrentRunsNeverMixTheirFiles) {
    constexpr int kRuns = 6;
    constexpr int kRounds = 20;
    sandbox_.writeSettings(settingsText(caMaterial().certificatePem, caMaterial().keyPem));
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<ProcessResult> outcomes(kRuns);
        std::vector<std::thread> runs;
        for (int i = 0; i < kRuns; ++i) {
            runs.emplace_back([&, i] {
                ProcessRequest request = runIn(
                    sandbox_, {"-host", "run" + std::to_string(i) + ".example", "-cert", kCertificate, "-key", kKey});
                request.environment["LD_PRELOAD"] = KELVO_SLOW_SYNC;
                outcomes[static_cast<size_t>(i)] = runProcess(request);
            });
        }
        for (std::thread& run : runs) run.join();
        for (const ProcessResult& run : outcomes) {
            const bool reportedLock =
                run.exitStatus == exitStatusOf(-71) &&
                run.err.find("another run of the program is using") != std::string::npos;
            EXPECT_TRUE(run.exitStatus == 0 || reportedLock) << run.describe();
        }
        OutputNames names{sandbox_.work() / kCertificate, sandbox_.work() / kKey, std::nullopt, std::nullopt, ""};
        ProcessResult last = outcomes.back();
        last.exitStatus = 0;  // judged as the pair the round ends with
        EXPECT_EQ(judgeFiles(last, names), "");
    }
}

// A run that cannot get the folder within the time it waits says so and
// touches nothing.
TEST_F(Surroundings, BusyFolderIsReportedWithItsOwnCode) {
    ProcessRequest holder = plannedRun();
    stopAt(holder, "temporaries", Interruption{});
    holder.interruption.reset();  // the test itself lets the run go on
    std::thread first([&] { runProcess(holder); });
    ASSERT_TRUE(awaitPause());

    ProcessRequest waiting = runIn(sandbox_, {"-host", "second.example", "-cert", kCertificate, "-key", kKey});
    waiting.environment["KELVO_TEST_LOCK_WAIT_MS"] = "300";
    const ProcessResult second = runProcess(waiting);
    fs::remove(marker());  // the first run goes on
    first.join();
    EXPECT_EQ(second.exitStatus, exitStatusOf(-71)) << second.describe();
    EXPECT_EQ(lastLines(second.err, 2), "another run of the program is using '" + std::string(kCertificate) +
                                            "'\n" + failureLine(failure::kOutputFilesBusy) + "\n");
}

// A pass phrase that no key reader could take back is refused before a key
// is generated or another run's lock is waited for: the keygen pause point
// is never reached, although the folder is busy and the run would wait a
// minute for it.
TEST_F(Surroundings, OverlongKeyPassPhraseIsRefusedBeforeKeyAndLock) {
    ProcessRequest holder = plannedRun();
    stopAt(holder, "temporaries", Interruption{});
    holder.interruption.reset();  // the test itself lets the run go on
    ProcessResult held;
    std::thread first([&] { held = runProcess(holder); });
    ASSERT_TRUE(awaitPause());

    ProcessRequest refused =
        runIn(sandbox_, {"-host", "second.example", "-cert", kCertificate, "-key", kKey, "-passwd", std::string(1025, 'p')});
    const fs::path keygen = sandbox_.work() / "keygen-reached";
    refused.environment["KELVO_TEST_LOCK_WAIT_MS"] = "60000";
    pauseAt(refused, "keygen", keygen);
    refused.interruption = Interruption{keygen, SIGKILL};
    const ProcessResult second = runProcess(refused);
    fs::remove(marker());  // the first run goes on
    first.join();
    EXPECT_FALSE(second.interrupted) << "a key was about to be generated";
    EXPECT_EQ(second.exitStatus, exitStatusOf(-34)) << second.describe();
    EXPECT_EQ(second.err, "the key pass phrase is limited to 1024 bytes, the most a key reader takes; this one has 1025\n" +
                              failureLine(failure::kSaveKey) + "\n");
    EXPECT_EQ(held.exitStatus, 0) << held.describe();
    EXPECT_EQ(judgeFiles(held, standardNames()), "");
}

// The key's pass phrase leaves the command line as soon as it is read:
// another user who reads it while the run waits at the CA's prompt sees
// blanks in its place. (Without root to run the reader as nobody, the
// reader is the same user, who may read at least as much.)
TEST_F(Surroundings, PassPhraseLeavesTheCommandLine) {
    const std::string passPhrase = "S3cret-on-the-command-line";
    ProcessRequest request = plannedRun({"-passwd", passPhrase});
    std::string commandLine;
    Interruption look;
    look.inspect = [&](int pid) {
        ProcessRequest reader;
        reader.program = "/bin/cat";
        reader.args = {"/proc/" + std::to_string(pid) + "/cmdline"};
        reader.unprivileged = true;
        commandLine = runProcess(reader).out;
    };
    stopAt(request, "prompt", look);
    const ProcessResult run = runProcess(request);
    ASSERT_TRUE(run.interrupted) << run.describe();
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    std::string expected = request.program + '\0';
    for (const std::string& arg : request.args)
        expected += (arg == passPhrase ? std::string(arg.size(), ' ') : arg) + '\0';
    EXPECT_EQ(commandLine, expected);
    OutputNames names = standardNames();
    names.keyPassPhrase = passPhrase;
    EXPECT_EQ(judgeFiles(run, names), "");
}

struct TargetsTest : Surroundings {
    ProcessResult runWriting(const std::string& certificate, const std::string& key, bool unprivileged = false) {
        ProcessRequest request = plannedRun();
        request.args = {"-host", "targets.example", "-cert", certificate, "-key", key};
        request.unprivileged = unprivileged;
        if (unprivileged) sandbox_.shareWithEveryone({sandbox_.work() / "out"});
        return runProcess(request);
    }
};

TEST_F(TargetsTest, DevicesAreWrittenAndNeverReplaced) {
    if (!isRoot()) GTEST_SKIP() << "replacing a device needs root; the refusal is what is tested";
    const fs::path certificate = sandbox_.work() / kCertificate;
    fs::remove(certificate);
    ProcessResult run = runWriting(kCertificate, "/dev/null");
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(certificateFromPem(readFile(certificate)) != nullptr);

    run = runWriting("/dev/stdout", kKey);
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
    const size_t begin = run.out.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(begin, std::string::npos) << run.describe();
    EXPECT_TRUE(keyMatchesCertificate(run.out.substr(begin), readFile(sandbox_.work() / kKey)));
}

// A key written through a descriptor that refers to a file ends
// owner-only whatever the umask gave the file (022 here); into a pipe it
// goes as it is.
TEST_F(TargetsTest, KeyThroughADescriptorToAFileIsOwnerOnly) {
    const struct {
        const char* key;
        const char* redirection;  // nullptr: the launcher's pipe, which is standard output
    } rows[] = {{"/dev/stdout", "> k.pem"}, {"/proc/self/fd/5", "5> k.pem"}, {"/dev/stdout", nullptr}};
    const fs::path file = sandbox_.work() / "k.pem";
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.key) + " " + (row.redirection ? row.redirection : "| pipe"));
        fs::remove(file);
        ProcessRequest request = plannedRun();
        request.args = {"-host", "descriptor.example", "-cert", kCertificate, "-key", row.key};
        if (row.redirection != nullptr) {
            request.args.insert(request.args.begin(), {"-c", std::string("exec \"$0\" \"$@\" ") + row.redirection,
                                                       sandbox_.program().string()});
            request.program = "/bin/sh";
        }
        const ProcessResult run = runProcess(request);
        EXPECT_EQ(run.exitStatus, 0) << run.describe();
        const std::string written = row.redirection != nullptr ? readFile(file) : run.out;
        const size_t begin = written.find("-----BEGIN RSA PRIVATE KEY-----");
        ASSERT_NE(begin, std::string::npos) << written;
        EXPECT_TRUE(keyMatchesCertificate(readFile(sandbox_.work() / kCertificate), written.substr(begin)));
        if (row.redirection != nullptr) EXPECT_EQ(filePermissions(file) & 077, 0u) << "group or others may read the key";
    }
}

TEST_F(TargetsTest, FifoIsWrittenInPlaceForItsReader) {
    const fs::path fifo = sandbox_.work() / "out" / "service.crt";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string received;
    std::thread reader([&] {
        std::ifstream stream(fifo, std::ios::binary);
        received.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    });
    // The reader must be there before the run opens the FIFO.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ProcessResult run = runWriting("out/service.crt", kKey);
    reader.join();
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(keyMatchesCertificate(received, readFile(sandbox_.work() / kKey)));

    // Without a reader the run fails at once instead of waiting for ever.
    const ProcessResult alone = runWriting("out/service.crt", kKey);
    EXPECT_EQ(alone.exitStatus, exitStatusOf(-67)) << alone.describe();
    EXPECT_EQ(lastLines(alone.err, 2),
              "out/service.crt: No such device or address\n" + failureLine(failure::kOpenCertificateFile) + "\n");
    EXPECT_EQ(readFile(sandbox_.work() / kKey), kEarlierKey);
}

TEST_F(TargetsTest, LinkKeepsPointingAtTheFileItNames) {
    const fs::path service = sandbox_.work() / "service";
    fs::create_directory(service);
    writeFile(service / "live.crt", kEarlierCertificate);
    writeFile(service / "live.key", kEarlierKey);
    fs::create_symlink("../service/live.crt", sandbox_.work() / "out" / "link.crt");
    fs::create_symlink(service / "live.key", sandbox_.work() / "out" / "link.key");
    const ProcessResult run = runWriting("out/link.crt", "out/link.key");
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_EQ(fs::read_symlink(sandbox_.work() / "out" / "link.crt"), "../service/live.crt");
    EXPECT_EQ(fs::read_symlink(sandbox_.work() / "out" / "link.key"), service / "live.key");
    EXPECT_EQ(judgeFiles(run, {service / "live.crt", service / "live.key", std::nullopt, std::nullopt, ""}), "");
}

// Files of the user who runs the program meet their permissions as a plain
// write meets them: a read-only certificate is refused; in a folder where
// no file can be created, writable files are written in place, the key
// made owner-only; a replaced certificate keeps its mode, a replaced key
// becomes owner-only and keeps only its group's read access. Run as
// whoever runs the tests; as root, the program runs as nobody, who owns
// the files.
TEST_F(TargetsTest, FilesOfTheUserMeetTheirPermissionsAsAPlainWriteMeetsThem) {
    constexpr unsigned kNone = 01000;  // no earlier file
    const struct {
        const char* what;
        bool folderTakesFiles;
        unsigned certificateMode;
        unsigned keyMode;
        int code;
        unsigned certificateAfter;
        unsigned keyAfter;
    } cases[] = {
        {"read-only certificate", true, 0444, kNone, -67, 0444, kNone},
        {"written in place, key with group read", false, 0644, 0640, 0, 0644, 0600},
        {"written in place, key anyone reads", false, 0640, 0644, 0, 0640, 0600},
        {"written in place, owner-only key", false, 0600, 0600, 0, 0600, 0600},
        {"replaced, key anyone reads", true, 0600, 0644, 0, 0600, 0640},
        {"replaced, key with group read and write", true, 0644, 0660, 0, 0644, 0640},
        {"replaced, key others read", true, 0640, 0604, 0, 0640, 0600},
    };
    const uid_t runner = isRoot() ? kNobody : geteuid();
    sandbox_.shareWithEveryone({});
    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string folderName = "row" + std::to_string(++index);
        const fs::path folder = sandbox_.work() / folderName;
        fs::create_directory(folder);
        const fs::path certificate = folder / "c.crt";
        const fs::path key = folder / "k.pem";
        for (const auto& [file, mode, text] : {std::tuple{certificate, row.certificateMode, kEarlierCertificate},
                                              std::tuple{key, row.keyMode, kEarlierKey}}) {
            if (mode == kNone) continue;
            writeFile(file, text);
            ASSERT_EQ(chown(file.c_str(), runner, static_cast<gid_t>(-1)), 0);
            fs::permissions(file, fs::perms(mode));
        }
        ASSERT_EQ(chown(folder.c_str(), runner, static_cast<gid_t>(-1)), 0);
        fs::permissions(folder, fs::perms(row.folderTakesFiles ? 0755 : 0555));
        struct stat before {};
        stat(certificate.c_str(), &before);

        ProcessRequest request = plannedRun();
        request.args = {"-host", "targets.example", "-cert", folderName + "/c.crt", "-key", folderName + "/k.pem"};
        request.unprivileged = true;
        const ProcessResult run = runProcess(request);
        ASSERT_EQ(run.exitStatus, exitStatusOf(row.code)) << run.describe();
        if (row.code != 0) {
            EXPECT_EQ(lastLines(run.err, 2), folderName + "/c.crt: Permission denied\n" +
                                                 failureLine(failure::kOpenCertificateFile) + "\n");
            EXPECT_EQ(readFile(certificate), kEarlierCertificate);
        } else {
            EXPECT_EQ(judgeFiles(run, {certificate, key, std::nullopt, std::nullopt, ""}), "");
            struct stat after {};
            ASSERT_EQ(stat(certificate.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino == before.st_ino, !row.folderTakesFiles) << "written in place or replaced";
        }
        EXPECT_EQ(fs::exists(certificate) ? filePermissions(certificate) : kNone, row.certificateAfter);
        EXPECT_EQ(fs::exists(key) ? filePermissions(key) : kNone, row.keyAfter);
    }
}

TEST_F(TargetsTest, ReplacedCertificateKeepsModeAndOwner) {
    if (!isRoot()) GTEST_SKIP() << "changing the owner needs root";
    const fs::path certificate = sandbox_.work() / kCertificate;
    const ProcessRequest request = plannedRun();
    fs::permissions(certificate, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(chown(certificate.c_str(), kNobody, kNobody), 0);
    const ProcessResult run = runProcess(request);
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    struct stat status;
    ASSERT_EQ(stat(certificate.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(status.st_uid, kNobody);
    EXPECT_EQ(status.st_gid, kNobody);
}

TEST_F(TargetsTest, SameFileThroughABindMountIsRefused) {
    if (!isRoot() || system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
    const fs::path mirror = sandbox_.work() / "mirror";
    fs::create_directory(mirror);
    ProcessRequest request = plannedRun();
    const std::string command = "mount --bind out mirror && exec \"$0\" \"$@\"";
    request.args = {"-m", "sh", "-c", command, sandbox_.program().string(), "-host", "m.example",
                    "-cert",  kCertificate, "-key", "mirror/issued.crt"};
    request.program = "/usr/bin/unshare";
    const ProcessResult run = runProcess(request);
    EXPECT_EQ(run.exitStatus, exitStatusOf(-2)) << run.describe();
    EXPECT_EQ(judgeFiles(run, standardNames()), "");
}

TEST_F(TargetsTest, LongestNamesWorkForTheFirstRunAndRenewal) {
    const std::string name = "out/" + std::string(255 - 4, 'c') + ".crt";
    const std::string keyName = "out/" + std::string(255 - 4, 'k') + ".pem";
    for (const char* pass : {"first run", "renewal"}) {
        SCOPED_TRACE(pass);
        const ProcessResult run = runWriting(name, keyName);
        EXPECT_EQ(run.exitStatus, 0) << run.describe();
        EXPECT_EQ(judgeFiles(run, {sandbox_.work() / name, sandbox_.work() / keyName, std::nullopt, std::nullopt, ""}),
                  "");
    }
}

// A closed standard descriptor is never taken by a file the program opens:
// the prompt cannot land in the certificate.
TEST_F(TargetsTest, ClosedStandardDescriptorsAreNeverReused) {
    for (const int closed : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        useSettings(true);
        ProcessRequest request = plannedRun();
        request.keyboard = Keyboard{kPrompt, {std::string(kCaPassPhrase) + "\n"}};
        request.closedDescriptors = {closed};
        const ProcessResult run = runProcess(request);
        EXPECT_EQ(run.exitStatus, 0) << run.describe();
        EXPECT_EQ(judgeFiles(run, standardNames()), "");
        EXPECT_EQ(readFile(sandbox_.work() / kCertificate).rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    }
}

// A run large enough to meet an address-space limit of a few MiB.
std::vector<std::string> manyHosts() {
    std::vector<std::string> hosts;
    for (int i = 0; i < 40000; ++i) {
        hosts.push_back("-host");
        hosts.push_back("h" + std::to_string(i) + ".example");
    }
    return hosts;
}

// Short of memory anywhere in a large run, the program ends with a code and
// removes its temporary files; it never aborts.
TEST_F(Surroundings, RunsShortOfMemoryEndWithACode) {
    if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
    const std::vector<std::string> hosts = manyHosts();
    bool succeeded = false;
    for (long megabytes = 8; megabytes <= 48; megabytes += 2) {
        SCOPED_TRACE(std::to_string(megabytes) + " MiB of address space");
        ProcessRequest request = plannedRun(hosts);
        request.addressSpaceLimit = megabytes << 20;
        const ProcessResult run = runProcess(request);
        // Too small a limit for the system to load the program at all.
        if (run.exitStatus == 127 && run.out.empty() &&
            (run.err.empty() || run.err.find("error while loading shared libraries") != std::string::npos))
            continue;
        EXPECT_EQ(run.signal, 0) << run.describe();
        EXPECT_EQ(judgeFiles(run, standardNames()), "") << run.describe();
        succeeded = succeeded || run.exitStatus == 0;
    }
    EXPECT_TRUE(succeeded) << "no limit was enough for the run";
}

// At one limit, runs meet it at different moments (addresses are laid out
// afresh each time); whether the heap or the stack meets it first, no run
// ends by a signal: each ends with a stage's code (the stage that ran out)
// and keeps the old pair, or succeeds.
TEST_F(Surroundings, RunsAtOneAddressSpaceLimitNeverEndBySignal) {
    if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
    const std::vector<std::string> hosts = manyHosts();
    for (int attempt = 1; attempt <= 8; ++attempt) {
        SCOPED_TRACE("run " + std::to_string(attempt) + " at 20 MiB");
        ProcessRequest request = plannedRun(hosts);
        request.addressSpaceLimit = 20L << 20;
        const ProcessResult run = runProcess(request);
        EXPECT_EQ(run.signal, 0) << run.describe();
        EXPECT_EQ(judgeFiles(run, standardNames()), "") << run.describe();
    }
}

// The stack reserve stays within the stack's limit: below the reserve's
// size (ulimit -s 1024 and less), alone or with a low address-space limit,
// the usage and a whole run end as they do without the limit, never by a
// signal; a reserve that asked for more than the limit would end them all
// by SIGSEGV.
TEST_F(Surroundings, LowStackLimitsEndNoRunBySignal) {
    struct Row {
        const char* what;
        long stackKib;
        long addressSpaceMib;  // 0: none
        bool usage;            // -h alone, else a run on the standard names
    };
    const Row rows[] = {
        {"usage at 1 MiB of stack", 1024, 0, true},
        {"usage at 128 KiB of stack", 128, 0, true},
        {"run at 1 MiB of stack", 1024, 0, false},
        {"run at 256 KiB of stack", 256, 0, false},
        {"usage at 1 MiB of stack and 24 MiB of address space", 1024, 24, true},
        {"run at 1 MiB of stack and 24 MiB of address space", 1024, 24, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.addressSpaceMib != 0 && sanitized()) continue;  // the sanitizers reserve more than any limit allows
        ProcessRequest request = row.usage ? sandbox_.request({"-h"}) : plannedRun();
        request.stackLimit = row.stackKib << 10;
        request.addressSpaceLimit = row.addressSpaceMib << 20;
        const ProcessResult run = runProcess(request);
        ASSERT_EQ(run.signal, 0) << run.describe();
        EXPECT_EQ(run.exitStatus, 0) << run.describe();
        if (row.usage) {
            EXPECT_EQ(run.out, test::usageText(*request.argv0)) << run.describe();
        } else {
            EXPECT_EQ(judgeFiles(run, standardNames()), "") << run.describe();
            EXPECT_NE(readFile(sandbox_.work() / kCertificate), kEarlierCertificate) << "a new pair";
        }
    }
}

// The IDNA library is loaded only when a name outside ASCII needs it: without
// it, ASCII names are issued as ever, and a name outside ASCII is refused
// with the loader's reason before any file is touched; with it, that name
// goes in as its A-label.
TEST_F(Surroundings, IdnaLibraryIsNeededOnlyByNamesOutsideAscii) {
    const std::string loaderReason =
        "/nonexistent/libidn2.so.0: cannot open shared object file: No such file or directory";
    struct Row {
        const char* what;
        std::string host;
        bool library;
        std::string dnsName;  // empty: refused
    };
    const Row rows[] = {
        {"ASCII name without the library", "srv01.example", false, "srv01.example"},
        {"name outside ASCII without the library", "b\xC3\xBC" "cher.example", false, ""},
        {"name outside ASCII with the library", "b\xC3\xBC" "cher.example", true, "xn--bcher-kva.example"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ProcessRequest request = plannedRun({"-host", row.host});
        if (!row.library) request.environment["LD_PRELOAD"] = KELVO_NO_IDNA_LIBRARY;
        const ProcessResult run = runProcess(request);
        ASSERT_EQ(run.signal, 0) << run.describe();
        if (row.dnsName.empty()) {
            EXPECT_EQ(run.exitStatus, exitStatusOf(failure::kHostNameWithoutALabel.code)) << run.describe();
            EXPECT_NE(run.err.find("host name '" + row.host + "' has no A-label form: the IDNA library " +
                                   "libidn2.so.0 cannot be loaded: " + loaderReason + "\n" +
                                   test::failureLine(failure::kHostNameWithoutALabel) + "\n"),
                      std::string::npos)
                << run.err;
            EXPECT_EQ(judgeFiles(run, standardNames()), "") << run.describe();
            EXPECT_EQ(readFile(sandbox_.work() / kCertificate), kEarlierCertificate);
            continue;
        }
        ASSERT_EQ(run.exitStatus, 0) << run.describe();
        EXPECT_EQ(judgeFiles(run, standardNames()), "") << run.describe();
        const std::vector<std::string> names = test::subjectAltNames(readFile(sandbox_.work() / kCertificate));
        EXPECT_NE(std::find(names.begin(), names.end(), "DNS:" + row.dnsName), names.end())
            << ::testing::PrintToString(names);
    }
}

TEST_F(Surroundings, ProcessCannotBeDumped) {
    if (!isRoot()) GTEST_SKIP() << kNeedsSecondUser;
    ProcessRequest request = plannedRun();
    request.unprivileged = true;
    sandbox_.shareWithEveryone({sandbox_.work() / "out"});
    stopAt(request, "keygen", Interruption{});
    request.interruption.reset();  // the test itself lets the run go on
    std::thread run([&] { runProcess(request); });
    const bool paused = awaitPause();
    // The process's files in /proc belong to root once it is not dumpable.
    pid_t pid = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream comm(entry.path() / "cmdline");
        std::string command;
        std::getline(comm, command, '\0');
        if (command == sandbox_.program().string()) pid = std::stoi(entry.path().filename().string());
    }
    struct stat status{};
    const int found = pid != 0 ? stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &status) : -1;
    fs::remove(marker());
    run.join();
    ASSERT_TRUE(paused);
    ASSERT_EQ(found, 0) << "the paused program was not found";
    EXPECT_EQ(status.st_uid, 0u);
}

}  // namespace
}  // namespace kelvo::hostile
