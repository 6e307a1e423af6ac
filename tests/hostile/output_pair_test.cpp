// The output pair against what administrators' scripts, a crowded machine
// and a hostile neighbour do to it: a commit interrupted while it writes in
// place, a log behind standard output, a folder that cannot be listed, a
// lock held by someone else, a run killed between its two renames, files
// of another user that look like the program's, a key a group reads, and
// one device for both names. Then what root and other users leave in the
// folder: their pairs and journals, something else at the lock file's name,
// the program's own names given as output names, a recovery cut short, a
// rename failing after a file was written in place, and a file system
// that ignores case.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "report/result_codes.h"
#include "tests/hostile/surroundings.h"

namespace kelvo::hostile {
namespace {

// What the output folder holds besides the given names.
std::vector<std::string> othersIn(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (std::find(names.begin(), names.end(), name) == names.end() && name != "paused") others.push_back(name);
    }
    return others;
}

// The files the program keeps in an output folder besides the pair.
constexpr const char* kLockFile = ".kelvo_certificates.lock";
constexpr const char* kJournalFile = ".kelvo_certificates.journal";

// The owner of a pair that root renews: neither root nor the user that
// unprivileged runs start as.
constexpr uid_t kPairOwner = 1000;

uid_t ownerOf(const fs::path& file) {
    struct stat status {};
    return stat(file.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// The journals in the folders, by path, with their bytes.
std::map<fs::path, std::string> journalsIn(const std::vector<fs::path>& folders) {
    std::map<fs::path, std::string> journals;
    for (const fs::path& folder : folders)
        if (fs::exists(folder / kJournalFile)) journals[folder / kJournalFile] = readFile(folder / kJournalFile);
    return journals;
}

// Processor time that the children waited for so far have used, in seconds.
double childrenProcessorSeconds() {
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct OutputPairTest : Surroundings {
    fs::path out() const { return sandbox_.work() / "out"; }

    // A folder below out/ holding an earlier pair, owned by owner.
    fs::path folderWithPair(const std::string& name, uid_t owner) const {
        const fs::path folder = out() / name;
        fs::create_directory(folder);
        writeFile(folder / "c.crt", kEarlierCertificate);
        writeFile(folder / "k.pem", kEarlierKey);
        fs::permissions(folder / "k.pem", fs::perms(0600));
        for (const fs::path& file : {folder, folder / "c.crt", folder / "k.pem"})
            EXPECT_EQ(chown(file.c_str(), owner, owner), 0) << file;
        return folder;
    }

    // A run on the pair in out/<folder>.
    ProcessRequest pairRun(const std::string& folder, const std::string& host) const {
        return runIn(sandbox_, {"-host", host, "-cert", "out/" + folder + "/c.crt", "-key", "out/" + folder + "/k.pem"});
    }

    // Kills the run between its two renames: a new certificate beside the
    // old key.
    void killBetweenTheRenames(ProcessRequest request, const fs::path& folder) {
        pauseAt(request, "between-renames");
        request.interruption = Interruption{marker(), SIGKILL};
        const ProcessResult killed = runProcess(request);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
        ASSERT_NE(readFile(folder / "c.crt"), kEarlierCertificate) << "the pause is not between the renames";
        ASSERT_EQ(readFile(folder / "k.pem"), kEarlierKey) << "the pause is not between the renames";
    }

    // A run that settles what it finds in the folder and then fails on its
    // own CA settings, so that the pair shows the settlement alone.
    ProcessResult failingRun(ProcessRequest request) {
        sandbox_.writeSettings("ca_certificate = not base64 at all\n");
        const ProcessResult run = runProcess(request);
        useSettings(false);
        return run;
    }

    // Starts a run that stops at a pause point; the test lets it go on by
    // removing the marker.
    std::thread startPaused(ProcessRequest& request, const char* point, ProcessResult& result) {
        pauseAt(request, point);
        return std::thread([&request, &result] { result = runProcess(request); });
    }
};

// An interruption during the commit waits for all of it, the write of a
// file in place included: the run ends by the signal with the new pair.
TEST_F(OutputPairTest, InPlaceCertificateInterruptedDuringTheCommitEndsNew) {
    if (!isRoot()) GTEST_SKIP() << kNeedsSecondUser;
    const fs::path fixed = sandbox_.work() / "fixed";
    fs::create_directory(fixed);
    writeFile(fixed / "c.crt", kEarlierCertificate);
    ASSERT_EQ(chown((fixed / "c.crt").c_str(), kNobody, kNobody), 0);
    fs::permissions(fixed, fs::perms(0755));  // nobody may write the file, not create one beside it
    ProcessRequest request = plannedRun();
    request.args = {"-host", "fixed.example", "-cert", "fixed/c.crt", "-key", "out/fresh.pem"};
    request.unprivileged = true;
    sandbox_.shareWithEveryone({out()});
    request.interruption = Interruption{marker(), SIGTERM};
    pauseAt(request, "commit");
    const ProcessResult run = runProcess(request);
    EXPECT_EQ(run.signal, SIGTERM) << run.describe();
    EXPECT_NE(readFile(fixed / "c.crt"), kEarlierCertificate) << "the certificate was not written";
    EXPECT_TRUE(keyMatchesCertificate(readFile(fixed / "c.crt"), readFile(out() / "fresh.pem")));
    EXPECT_TRUE(othersIn(out(), {"issued.crt", "issued_key.pem", "fresh.pem"}).empty());
}

// A name of a descriptor the process has is written as that descriptor is
// open: appended to a log, whose earlier lines stay.
TEST_F(OutputPairTest, StandardOutputAppendedToALogKeepsItsLines) {
    const fs::path log = sandbox_.work() / "issued.log";
    writeFile(log, "earlier line\n");
    ProcessRequest request = plannedRun();
    request.program = "/bin/sh";
    request.args = {"-c", "exec \"$0\" \"$@\" >> issued.log", sandbox_.program().string(), "-host", "log.example",
                    "-cert", "/dev/stdout", "-key", kKey};
    const ProcessResult run = runProcess(request);
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    const std::string text = readFile(log);
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
    const size_t begin = text.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(begin, std::string::npos) << text;
    EXPECT_TRUE(keyMatchesCertificate(text.substr(begin), readFile(sandbox_.work() / kKey)));
    EXPECT_TRUE(fs::is_regular_file(log) && !fs::is_symlink(log));
}

// In a folder its user may write and search but not list, a killed run's
// files are found through the lock's record, and two runs take turns.
TEST_F(OutputPairTest, UnlistableFolderIsLockedAndCleared) {
    if (!isRoot()) GTEST_SKIP() << kNeedsSecondUser;
    const fs::path hidden = sandbox_.work() / "hidden";
    fs::create_directory(hidden);
    ASSERT_EQ(chown(hidden.c_str(), kNobody, kNobody), 0);
    fs::permissions(hidden, fs::perms(0300));
    sandbox_.shareWithEveryone({});
    auto request = [&](const std::string& host) {
        ProcessRequest r = runIn(sandbox_, {"-host", host, "-cert", "hidden/c.crt", "-key", "hidden/k.pem"});
        r.unprivileged = true;
        return r;
    };
    ProcessRequest killed = request("killed.example");
    pauseAt(killed, "temporaries");
    killed.interruption = Interruption{marker(), SIGKILL};
    fs::permissions(out(), fs::perms(0777));
    ASSERT_EQ(runProcess(killed).signal, SIGKILL);
    EXPECT_FALSE(othersIn(hidden, {}).empty()) << "the killed run left nothing to clear";

    ProcessRequest first = request("first.example");
    ProcessRequest second = request("second.example");
    ProcessResult firstRun, secondRun;
    std::thread one([&] { firstRun = runProcess(first); });
    std::thread two([&] { secondRun = runProcess(second); });
    one.join();
    two.join();
    EXPECT_EQ(firstRun.exitStatus, 0) << firstRun.describe();
    EXPECT_EQ(secondRun.exitStatus, 0) << secondRun.describe();
    EXPECT_TRUE(keyMatchesCertificate(readFile(hidden / "c.crt"), readFile(hidden / "k.pem")));
    const std::vector<std::string> left = othersIn(hidden, {"c.crt", "k.pem"});
    EXPECT_TRUE(left.empty()) << left.front();
}

// A lock on the folder itself (a wrapper's flock, another user's) is not
// the program's: it delays no run.
TEST_F(OutputPairTest, ForeignLockOnTheFolderDelaysNoRun) {
    const int folder = open(out().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(flock(folder, LOCK_EX), 0);
    ProcessRequest request = plannedRun();
    request.environment["KELVO_TEST_LOCK_WAIT_MS"] = "200";
    const ProcessResult run = runProcess(request);
    close(folder);
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_EQ(judgeFiles(run, standardNames()), "");
}

// A run waits for another that holds the lock, and goes on once it ends.
TEST_F(OutputPairTest, WaitingRunGoesOnOnceTheOtherEnds) {
    ProcessRequest holder = plannedRun();
    ProcessResult held;
    std::thread first = startPaused(holder, "temporaries", held);
    ASSERT_TRUE(awaitPause());
    ProcessRequest waiting = runIn(sandbox_, {"-host", "second.example", "-cert", kCertificate, "-key", kKey});
    ProcessResult second;
    std::thread other([&] { second = runProcess(waiting); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::remove(marker());
    first.join();
    other.join();
    EXPECT_EQ(held.exitStatus, 0) << held.describe();
    EXPECT_EQ(second.exitStatus, 0) << second.describe();
    EXPECT_NE(second.out.find("second.example"), std::string::npos);
    EXPECT_TRUE(keyMatchesCertificate(readFile(sandbox_.work() / kCertificate), readFile(sandbox_.work() / kKey)));
}

// Killed between its two renames, a run leaves a new certificate beside the
// old key; the next run into the folder completes that commit before it
// fails on its own settings, and the run after it issues as usual.
TEST_F(OutputPairTest, KilledBetweenTheRenamesIsCompletedByTheNextRun) {
    ProcessRequest killed = plannedRun();
    pauseAt(killed, "between-renames");
    killed.interruption = Interruption{marker(), SIGKILL};
    ASSERT_EQ(runProcess(killed).signal, SIGKILL);
    const std::string halfway = readFile(sandbox_.work() / kCertificate);
    ASSERT_NE(halfway, kEarlierCertificate);
    ASSERT_EQ(readFile(sandbox_.work() / kKey), kEarlierKey) << "the pause is not between the renames";

    sandbox_.writeSettings("ca_certificate = not base64 at all\n");
    ProcessRequest failing = runIn(sandbox_, {"-host", "failing.example", "-cert", kCertificate, "-key", kKey});
    const ProcessResult failed = runProcess(failing);
    EXPECT_NE(failed.exitStatus, 0) << failed.describe();
    EXPECT_EQ(readFile(sandbox_.work() / kCertificate), halfway);
    EXPECT_TRUE(keyMatchesCertificate(halfway, readFile(sandbox_.work() / kKey))) << "the commit was not completed";
    EXPECT_TRUE(othersIn(out(), {"issued.crt", "issued_key.pem"}).empty());

    useSettings(false);
    const ProcessResult good = runProcess(runIn(sandbox_, {"-host", "good.example", "-cert", kCertificate, "-key", kKey}));
    EXPECT_EQ(good.exitStatus, 0) << good.describe();
    EXPECT_EQ(judgeFiles(good, {sandbox_.work() / kCertificate, sandbox_.work() / kKey, std::nullopt, std::nullopt,
                                ""}),
              "");
}

// Files of another user, and anything but a regular file, that carry the
// names of the program's own files are never removed, not even by root.
TEST_F(OutputPairTest, OthersFilesOfThePatternStayInAStickyFolder) {
    if (!isRoot()) GTEST_SKIP() << "needs a second user";
    const fs::path shared = sandbox_.work() / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path theirs = shared / ".kelvo_certificates-0123456789abcdef.key.new";
    writeFile(theirs, "someone else's\n");
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
    const fs::path fifo = shared / ".kelvo_certificates-fedcba9876543210.crt.old";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ProcessRequest request = runIn(sandbox_, {"-host", "sticky.example", "-cert", "shared/c.crt", "-key", "shared/k.pem"});
    const ProcessResult run = runProcess(request);
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_EQ(readFile(theirs), "someone else's\n");
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// A key its service reads through a group keeps that group and its read
// access when it is replaced; others never get any.
TEST_F(OutputPairTest, ReplacedKeyKeepsItsGroupsReadAccess) {
    if (!isRoot()) GTEST_SKIP() << "giving a file another group needs root here";
    const fs::path key = sandbox_.work() / kKey;
    const ProcessRequest request = plannedRun();
    ASSERT_EQ(chown(key.c_str(), 0, kNobody), 0);
    fs::permissions(key, fs::perms(0644));
    const ProcessResult run = runProcess(request);
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    struct stat status;
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    EXPECT_EQ(status.st_gid, kNobody);
    EXPECT_TRUE(keyMatchesCertificate(readFile(sandbox_.work() / kCertificate), readFile(key)));
}

// Both names on one device: nothing is lost, so nothing is refused.
TEST_F(OutputPairTest, OneDeviceForBothNamesIsWritten) {
    const ProcessResult run =
        runProcess(runIn(sandbox_, {"-host", "null.example", "-cert", "/dev/null", "-key", "/dev/null"}));
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    EXPECT_TRUE(othersIn(out(), {"issued.crt", "issued_key.pem"}).empty());
}

// Files on two file systems can have the same number: they are still two
// files.
TEST_F(OutputPairTest, SameFileNumberOnTwoFileSystemsIsNotOneFile) {
    if (!isRoot() || std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
    for (const char* folder : {"one", "two"}) fs::create_directory(sandbox_.work() / folder);
    ProcessRequest request = plannedRun();
    // Fresh file systems number their first files alike.
    const std::string command =
        "mount -t tmpfs none one && mount -t tmpfs none two && echo old > one/c.crt && echo old > two/k.pem && "
        "[ \"$(stat -c %i one/c.crt)\" = \"$(stat -c %i two/k.pem)\" ] || exit 77; \"$0\" \"$@\"; status=$?; "
        "cat one/c.crt > shown.crt; cat two/k.pem > shown.pem; exit $status";
    request.args = {"-m", "sh", "-c", command, sandbox_.program().string(), "-host", "tmpfs.example",
                    "-cert", "one/c.crt", "-key", "two/k.pem"};
    request.program = "/usr/bin/unshare";
    const ProcessResult run = runProcess(request);
    if (run.exitStatus == 77) GTEST_SKIP() << "the two file systems numbered their files differently";
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_TRUE(
        keyMatchesCertificate(readFile(sandbox_.work() / "shown.crt"), readFile(sandbox_.work() / "shown.pem")));
}

// Root renewing another user's pair and cut short between its renames
// (killed, or the key's rename failing) leaves that user a whole pair that
// is still theirs, and none of its own files: the run undoes a failed
// rename itself, the next run settles a killed one.
TEST_F(OutputPairTest, AnotherUsersPairRenewedByRootStaysWholeAndTheirs) {
    if (!isRoot()) GTEST_SKIP() << "needs root to renew another user's pair";
    const struct {
        const char* what;
        bool killed;
    } rows[] = {{"killed between the renames", true}, {"the key's rename fails", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = row.killed ? "killed" : "refused";
        const fs::path folder = folderWithPair(name, kPairOwner);
        ProcessRequest renewal = pairRun(name, "renewal.example");
        if (row.killed) {
            ASSERT_NO_FATAL_FAILURE(killBetweenTheRenames(renewal, folder));
            failingRun(pairRun(name, "next.example"));
        } else {
            renewal.environment["LD_PRELOAD"] = KELVO_FAILING_RENAME;
            renewal.environment["KELVO_FAIL_RENAME_ONTO"] = "k.pem";
            const ProcessResult run = runProcess(renewal);
            EXPECT_EQ(run.exitStatus, exitStatusOf(failure::kSaveKey.code)) << run.describe();
            EXPECT_EQ(readFile(folder / "c.crt"), kEarlierCertificate) << "the certificate's rename was not undone";
        }
        EXPECT_EQ(judgePair(folder / "c.crt", folder / "k.pem"), "");
        EXPECT_EQ(ownerOf(folder / "c.crt"), kPairOwner);
        EXPECT_EQ(ownerOf(folder / "k.pem"), kPairOwner);
        EXPECT_EQ(filePermissions(folder / "k.pem") & 077, 0u);
        EXPECT_EQ(leftIn(folder), "");
    }
}

// A journal that a killed run of another user left is that user's to
// settle: root's run into the folder stops at it, names it and changes
// nothing; the user's own next run leaves a whole pair that is still
// theirs, and nothing of the dead run.
TEST_F(OutputPairTest, OnlyItsOwnerSettlesAJournalRootIncluded) {
    if (!isRoot()) GTEST_SKIP() << kNeedsSecondUser;
    sandbox_.shareWithEveryone({out()});
    const fs::path folder = folderWithPair("theirs", kNobody);
    ProcessRequest dead = pairRun("theirs", "dead.example");
    dead.unprivileged = true;
    ASSERT_NO_FATAL_FAILURE(killBetweenTheRenames(dead, folder));
    const TreeSnapshot before = snapshotTree(folder);
    EXPECT_NE(before.count(kJournalFile), 0u) << "the killed run left no journal";

    const ProcessResult root = runProcess(pairRun("theirs", "root.example"));
    EXPECT_EQ(root.exitStatus, exitStatusOf(failure::kOutputFilesBusy.code)) << root.describe();
    EXPECT_NE(lastLines(root.err, 2).find("left by a run of"), std::string::npos) << root.describe();
    EXPECT_EQ(describeChanges(before, snapshotTree(folder)), "");

    ProcessRequest owner = pairRun("theirs", "owner.example");
    owner.unprivileged = true;
    failingRun(owner);
    EXPECT_EQ(judgePair(folder / "c.crt", folder / "k.pem"), "");
    EXPECT_EQ(ownerOf(folder / "c.crt"), kNobody);
    EXPECT_EQ(ownerOf(folder / "k.pem"), kNobody);
    EXPECT_EQ(leftIn(folder), "");
}

// Any other user finds a dead run's journal of another user and stops:
// it says whose journal is in the way, and touches nothing.
TEST_F(OutputPairTest, AnotherUsersJournalStopsTheRunUntouched) {
    if (!isRoot()) GTEST_SKIP() << kNeedsSecondUser;
    sandbox_.shareWithEveryone({out()});
    const fs::path folder = folderWithPair("shared", kNobody);
    fs::permissions(folder, fs::perms(0777));
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    ASSERT_NO_FATAL_FAILURE(killBetweenTheRenames(pairRun("shared", "root.example"), folder));
    // As the killed run's user would be told to: its lock file is removed
    // by hand, its journal stays.
    fs::remove(folder / kLockFile);
    const TreeSnapshot before = snapshotTree(folder);
    EXPECT_NE(before.count(kJournalFile), 0u) << "the killed run left no journal";

    ProcessRequest request = pairRun("shared", "nobody.example");
    request.unprivileged = true;
    const ProcessResult run = runProcess(request);
    EXPECT_EQ(run.exitStatus, exitStatusOf(failure::kOutputFilesBusy.code)) << run.describe();
    const std::string reason = lastLines(run.err, 2);
    EXPECT_NE(reason.find(kJournalFile), std::string::npos) << run.describe();
    EXPECT_NE(reason.find("root"), std::string::npos) << "the journal's owner is not named\n" << run.describe();
    EXPECT_EQ(describeChanges(before, snapshotTree(folder)), "");
}

// Something else at the lock file's name (a FIFO, a folder, a second name
// of another file) is refused within the wait, without spinning: the run
// says what is there, and nothing else in the folder changes.
TEST_F(OutputPairTest, LockFileNameHoldingSomethingElseIsRefusedWithinTheWait) {
    constexpr int kWaitMilliseconds = 4000;
    const struct {
        const char* what;
        int (*make)(const char* name);
        fs::file_type type;
    } rows[] = {{"FIFO", [](const char* name) { return mkfifo(name, 0600); }, fs::file_type::fifo},
                {"folder", [](const char* name) { return mkdir(name, 0700); }, fs::file_type::directory},
                {"second name of a file outside the folder",
                 [](const char* name) {
                     const fs::path other = fs::path(name).parent_path().parent_path() / "lock-twin";
                     writeFile(other, "");
                     return link(other.c_str(), name);
                 },
                 fs::file_type::regular}};
    const fs::path lock = out() / kLockFile;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(lock);
        ASSERT_EQ(row.make(lock.c_str()), 0);
        ProcessRequest request = plannedRun();
        request.environment["KELVO_TEST_LOCK_WAIT_MS"] = std::to_string(kWaitMilliseconds);
        request.timeoutSeconds = 20;
        const double processorBefore = childrenProcessorSeconds();
        const ProcessResult run = runProcess(request);
        const double processor = childrenProcessorSeconds() - processorBefore;
        EXPECT_EQ(run.exitStatus, exitStatusOf(failure::kOutputFilesBusy.code)) << run.describe();
        // Key generation comes before the lock; a run that polls the lock
        // in a loop spends the whole wait on the processor.
        EXPECT_LT(processor, kWaitMilliseconds / 2000.0) << "the run spun while it waited";
        const std::string reason = lastLines(run.err, 2);
        EXPECT_NE(reason.find(kLockFile), std::string::npos) << run.describe();
        EXPECT_NE(reason.find("not a regular file"), std::string::npos) << run.describe();
        EXPECT_EQ(readFile(sandbox_.work() / kCertificate), kEarlierCertificate);
        EXPECT_EQ(readFile(sandbox_.work() / kKey), kEarlierKey);
        EXPECT_EQ(fs::status(lock).type(), row.type);
        if (row.type == fs::file_type::regular) EXPECT_EQ(fs::hard_link_count(lock), 2u);
        const std::vector<std::string> others = othersIn(out(), {"issued.crt", "issued_key.pem", kLockFile});
        EXPECT_TRUE(others.empty()) << others.front();
    }
}

// A name of the program's own files (the lock file, the journal, a staged
// or backup file) given for an output file is refused before anything is
// touched, although a file is there.
TEST_F(OutputPairTest, NamesOfTheProgramsOwnFilesAreRefusedAsOutputNames) {
    const struct {
        const char* option;
        const char* name;
        const Failure& expected;
    } rows[] = {{"-key", kLockFile, failure::kOpenKeyFile},
                {"-cert", kLockFile, failure::kOpenCertificateFile},
                {"-key", kJournalFile, failure::kOpenKeyFile},
                {"-cert", ".kelvo_certificates-0123456789abcdef.crt.new", failure::kOpenCertificateFile},
                {"-key", ".kelvo_certificates-0123456789abcdef.key.old", failure::kOpenKeyFile}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.option) + " " + row.name);
        const fs::path reserved = out() / row.name;
        writeFile(reserved, "a file already there\n");
        ProcessRequest request = plannedRun();
        const bool key = std::string(row.option) == "-key";
        const std::string given = std::string("out/") + row.name;
        request.args = {"-host", "reserved.example", "-cert", key ? kCertificate : given, "-key", key ? given : kKey};
        const ProcessResult run = runProcess(request);
        EXPECT_EQ(run.exitStatus, exitStatusOf(row.expected.code)) << run.describe();
        const std::string reason = lastLines(run.err, 2);
        EXPECT_EQ(reason.substr(reason.find('\n') + 1), failureLine(row.expected) + "\n") << run.describe();
        EXPECT_NE(reason.find(given), std::string::npos) << run.describe();
        EXPECT_NE(reason.find("own files"), std::string::npos) << run.describe();
        EXPECT_TRUE(fs::is_regular_file(reserved) && readFile(reserved) == "a file already there\n")
            << "the file at the reserved name was touched";
        EXPECT_EQ(readFile(sandbox_.work() / kCertificate), kEarlierCertificate);
        EXPECT_EQ(readFile(sandbox_.work() / kKey), kEarlierKey);
        const std::vector<std::string> others = othersIn(out(), {"issued.crt", "issued_key.pem", row.name});
        EXPECT_TRUE(others.empty()) << others.front();
        fs::remove(reserved);
    }
}

// A dead run's journal outlives a run that begins to settle it and is cut
// short (interrupted between its recovery's renames, or out of time
// waiting for the lock of the pair's other folder): a later run still
// settles the pair.
TEST_F(OutputPairTest, JournalOutlivesARecoveryCutShort) {
    const struct {
        const char* what;
        int signal;  // 0: the recovering run's wait for the other folder runs out
        const char* killedAt;
    } rows[] = {
        // Killed once committed, before any rename: its recovery has both
        // renames to make.
        {"SIGINT between the recovery's renames", SIGINT, "commit"},
        {"the wait for the other folder runs out", 0, "between-renames"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string prefix = row.signal != 0 ? "interrupted-" : "timed-out-";
        const fs::path first = out() / (prefix + "a");
        const fs::path second = out() / (prefix + "b");
        for (const fs::path& folder : {first, second}) fs::create_directory(folder);
        writeFile(first / "c.crt", kEarlierCertificate);
        writeFile(second / "k.pem", kEarlierKey);
        const auto names = [&](const fs::path& folder, const std::string& last) {
            return fs::relative(folder / last, sandbox_.work()).string();
        };
        ProcessRequest dead = runIn(sandbox_, {"-host", "dead.example", "-cert", names(first, "c.crt"), "-key",
                                               names(second, "k.pem")});
        pauseAt(dead, row.killedAt);
        dead.interruption = Interruption{marker(), SIGKILL};
        ASSERT_EQ(runProcess(dead).signal, SIGKILL);
        const std::map<fs::path, std::string> journals = journalsIn({first, second});
        EXPECT_FALSE(journals.empty()) << "the killed run left no journal";
        // The recovering run writes into a folder the journal is in, and
        // needs the other one's lock too.
        const bool inFirst = journals.empty() || journals.begin()->first.parent_path() == first;
        const fs::path& recovering = inFirst ? first : second;
        const fs::path& other = inFirst ? second : first;

        ProcessRequest cutShort = runIn(sandbox_, {"-host", "recovering.example", "-cert",
                                                   names(recovering, "r.crt"), "-key", names(recovering, "r.pem")});
        int held = -1;
        if (row.signal != 0) {
            pauseAt(cutShort, "recovering");
            cutShort.interruption = Interruption{marker(), row.signal};
        } else {
            held = open((other / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(held, 0);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
            cutShort.environment["KELVO_TEST_LOCK_WAIT_MS"] = "300";
        }
        const ProcessResult recovery = runProcess(cutShort);
        if (held >= 0) close(held);
        if (row.signal != 0) {
            EXPECT_TRUE(recovery.interrupted) << "the recovery did not reach its second rename";
            EXPECT_EQ(recovery.signal, row.signal) << recovery.describe();
        } else {
            EXPECT_EQ(recovery.exitStatus, exitStatusOf(failure::kOutputFilesBusy.code)) << recovery.describe();
        }
        EXPECT_EQ(journalsIn({first, second}), journals) << "the dead run's journal was changed or removed";

        ProcessRequest later = runIn(sandbox_, {"-host", "later.example", "-cert", names(recovering, "l.crt"),
                                                "-key", names(recovering, "l.pem")});
        const ProcessResult settled = runProcess(later);
        EXPECT_EQ(settled.exitStatus, 0) << settled.describe();
        EXPECT_EQ(judgePair(first / "c.crt", second / "k.pem"), "");
        EXPECT_EQ(leftIn(first), "");
        EXPECT_EQ(leftIn(second), "");
    }
}

// A file written in place is part of the commit: when the other file's
// rename fails, its old bytes come back, and the names hold the old pair.
// The folder of the file written in place takes no new files from the
// user that runs the program (nobody, under root); the other file is
// staged and renamed.
TEST_F(OutputPairTest, FileWrittenInPlaceComesBackWhenTheOtherRenameFails) {
    const struct {
        const char* what;
        bool certificateInPlace;
        const Failure& expected;
    } rows[] = {{"certificate in place, the key's rename fails", true, failure::kSaveKey},
                {"key in place, the certificate's rename fails", false, failure::kWriteCertificate}};
    const uid_t runner = isRoot() ? kNobody : geteuid();
    sandbox_.shareWithEveryone({out()});
    // Beside the program, where its user can load it: the build folder may
    // be one that only its owner can read.
    const fs::path shim = sandbox_.program().parent_path() / "failing_rename.so";
    fs::copy_file(KELVO_FAILING_RENAME, shim, fs::copy_options::overwrite_existing);
    fs::permissions(shim, fs::perms(0755));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string fixedName = row.certificateInPlace ? "fixed-certificate" : "fixed-key";
        const fs::path fixed = sandbox_.work() / fixedName;
        fs::create_directory(fixed);
        const fs::path certificate = (row.certificateInPlace ? fixed : out()) / "c.crt";
        const fs::path key = (row.certificateInPlace ? out() : fixed) / "k.pem";
        writeFile(certificate, kEarlierCertificate);
        writeFile(key, kEarlierKey);
        fs::permissions(key, fs::perms(0600));
        for (const fs::path& file : {certificate, key, fixed})
            ASSERT_EQ(chown(file.c_str(), runner, static_cast<gid_t>(-1)), 0);
        fs::permissions(fixed, fs::perms(0555));

        ProcessRequest request = runIn(sandbox_, {"-host", "inplace.example", "-cert",
                                                  fs::relative(certificate, sandbox_.work()).string(), "-key",
                                                  fs::relative(key, sandbox_.work()).string()});
        request.unprivileged = true;
        request.environment["LD_PRELOAD"] = shim.string();
        request.environment["KELVO_FAIL_RENAME_ONTO"] = row.certificateInPlace ? "k.pem" : "c.crt";
        const ProcessResult run = runProcess(request);
        EXPECT_EQ(run.exitStatus, exitStatusOf(row.expected.code)) << run.describe();
        EXPECT_EQ(readFile(certificate), kEarlierCertificate);
        EXPECT_EQ(readFile(key), kEarlierKey);
        EXPECT_EQ(leftIn(out()), "");
        EXPECT_EQ(leftIn(fixed), "");
        fs::remove(out() / "c.crt");
        fs::remove(out() / "k.pem");
    }
}

// On a file system that ignores case (exFAT here), two names that differ
// only in case are one file, also before it exists.
TEST_F(OutputPairTest, NamesDifferingInCaseOnACaseInsensitiveFileSystemAreOneFile) {
    if (!isRoot() || std::system("{ command -v mkfs.exfat && command -v mount.exfat-fuse && command -v losetup && "
                                 "unshare -m true; } >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root, a private mount namespace and exFAT's tools (exfatprogs, exfat-fuse)";
    const fs::path image = sandbox_.work() / "exfat.img";
    writeFile(image, "");
    fs::resize_file(image, 8 << 20);
    ASSERT_EQ(std::system(("mkfs.exfat " + image.string() + " >/dev/null").c_str()), 0);
    std::string device;
    if (FILE* attached = popen(("losetup -f --show " + image.string() + " 2>/dev/null").c_str(), "r")) {
        char line[256] = {};
        if (std::fgets(line, sizeof line, attached) != nullptr) device = line;
        pclose(attached);
    }
    if (device.empty()) GTEST_SKIP() << "no loop device could be attached";
    device.erase(device.find_last_not_of('\n') + 1);
    const std::string detach = "losetup -d " + device;
    fs::create_directory(sandbox_.work() / "folded");
    ProcessRequest request = plannedRun();
    const std::string command =
        "mount.exfat-fuse \"$DEVICE\" folded >/dev/null 2>&1 || exit 77; \"$0\" \"$@\"; status=$?; "
        "ls -A folded > listing; umount folded; exit $status";
    request.program = "/usr/bin/unshare";
    request.args = {"-m", "sh", "-c", command, sandbox_.program().string(), "-host", "folded.example",
                    "-cert", "folded/C.CRT", "-key", "folded/c.crt"};
    request.environment["DEVICE"] = device;
    const ProcessResult run = runProcess(request);
    std::system(detach.c_str());
    if (run.exitStatus == 77) GTEST_SKIP() << "exFAT could not be mounted";
    EXPECT_EQ(run.exitStatus, exitStatusOf(failure::kSameOutputFile.code)) << run.describe();
    EXPECT_EQ(readFile(sandbox_.work() / "listing"), "") << "the run left files on the file system";
}

}  // namespace
}  // namespace kelvo::hostile
