// The output pair against what administrators' scripts, a crowded machine
// and a hostile neighbour do to it: a commit interrupted while it writes in
// place, a log behind standard output, a folder that cannot be listed, a
// lock held by someone else, a run killed between its two renames, files
// of another user that look like the program's, a key a group reads, and
// one device for both names.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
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

struct OutputPairTest : Surroundings {
    fs::path out() const { return sandbox_.work() / "out"; }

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

}  // namespace
}  // namespace kelvo::hostile
