// A dead run's journal meets a world that changed after the crash: its
// volume mounted again from another loop device (every file has another
// device number, and on exFAT another file number), its folder reached
// through a bind mount or renamed, another user's journal where root
// writes, the file system read-only, a file written in place whose old
// bytes outnumber the new ones. The next run must settle the pair by what
// the files hold, or stop and say why, and never leave a certificate beside
// a key of another pair.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "report/result_codes.h"
#include "tests/hostile/surroundings.h"

namespace kelvo::hostile {
namespace {

constexpr const char* kJournalFile = ".kelvo_certificates.journal";
constexpr const char* kLockFile = ".kelvo_certificates.lock";

// A user that is neither root nor the one unprivileged runs start as.
constexpr uid_t kOtherUser = 1000;

// Well under the 30 s a run waits for another run's lock: tells a settled
// folder from a run that waited for a lock no one holds.
constexpr double kNoWaitSeconds = 10;

// How long the run takes, in seconds.
double timedRun(const ProcessRequest& request, ProcessResult& run) {
    const auto start = std::chrono::steady_clock::now();
    run = runProcess(request);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

bool haveTools(const std::string& tools) {
    return shell("for tool in " + tools + "; do command -v \"$tool\" || exit 1; done >/dev/null 2>&1");
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Puts this test process, and every run it starts, in a mount namespace of
// its own: what a test mounts no other process sees, and it goes with the
// process at the latest.
bool enterPrivateMountNamespace() {
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// An image attached to a free loop device, detached when it goes: loop
// devices belong to the whole machine, not to the mount namespace.
class LoopDevice {
public:
    explicit LoopDevice(const fs::path& image) {
        if (FILE* attached = popen(("losetup -f --show " + quoted(image) + " 2>/dev/null").c_str(), "r")) {
            char line[256] = {};
            if (std::fgets(line, sizeof line, attached) != nullptr) name_ = line;
            pclose(attached);
        }
        name_.erase(name_.find_last_not_of('\n') + 1);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice() { detach(); }
    const std::string& name() const { return name_; }
    void detach() {
        if (!name_.empty()) shell("losetup -d " + name_);
        name_.clear();
    }

private:
    std::string name_;
};

// A file system mounted at a folder ("<how> <folder>" mounts it), unmounted
// when it goes.
class Mount {
public:
    Mount(const std::string& how, fs::path at)
        : at_(std::move(at)), mounted_(shell(how + " " + quoted(at_) + " >/dev/null 2>&1")) {}
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount() { unmount(); }
    bool mounted() const { return mounted_; }
    bool unmount() {
        if (mounted_) mounted_ = !shell("umount " + quoted(at_));
        return !mounted_;
    }

private:
    fs::path at_;
    bool mounted_;
};

struct FileNumber {
    dev_t device = 0;
    ino_t number = 0;
    bool operator==(const FileNumber& other) const { return device == other.device && number == other.number; }
};

FileNumber fileNumberOf(const fs::path& file) {
    struct stat status {};
    stat(file.c_str(), &status);
    return {status.st_dev, status.st_ino};
}

struct ChangedWorldTest : Surroundings {
    ChangedWorldTest() {
        fs::create_directory(pauses());
        sandbox_.shareWithEveryone({pauses()});
    }

    // Where a paused run leaves its marker: apart from every output folder,
    // and writable by every user a run starts as.
    fs::path pauses() const { return sandbox_.work() / "pauses"; }

    fs::path at(const std::string& name) const { return sandbox_.work() / name; }

    // The earlier pair at c.crt and k.pem in the folder below work/, made
    // when missing.
    fs::path folderWithPair(const std::string& name) const {
        const fs::path folder = at(name);
        fs::create_directories(folder);
        writeFile(folder / "c.crt", kEarlierCertificate);
        writeFile(folder / "k.pem", kEarlierKey);
        std::error_code unkept;  // exFAT keeps no permissions
        fs::permissions(folder / "k.pem", fs::perms(0600), unkept);
        return folder;
    }

    // A run on certificate and key in the folder below work/, reached by
    // that name.
    ProcessRequest runOn(const std::string& folder, const std::string& certificate = "c.crt",
                         const std::string& key = "k.pem") const {
        return runIn(sandbox_, {"-host", "changed.example", "-cert", folder + "/" + certificate, "-key",
                                folder + "/" + key});
    }

    // The same run as another user.
    static ProcessRequest asUser(ProcessRequest request, uid_t user) {
        const std::string id = std::to_string(user);
        request.args.insert(request.args.begin(),
                            {"--reuid=" + id, "--regid=" + id, "--clear-groups", request.program});
        request.program = "/usr/bin/setpriv";
        return request;
    }

    // Kills the run at a pause point once it is there (SIGKILL: nothing of
    // the program runs after it).
    void killAt(ProcessRequest request, const char* moment) {
        const fs::path marker = pauses() / "paused";
        pauseAt(request, moment, marker);
        request.interruption = Interruption{marker, SIGKILL};
        const ProcessResult killed = runProcess(request);
        ASSERT_EQ(killed.signal, SIGKILL) << killed.describe();
    }

    // Kills the run on c.crt and k.pem in folder between its two renames:
    // the new certificate stands beside the old key, and the journal holds
    // the rest of the commit.
    void killBetweenTheRenames(ProcessRequest request, const fs::path& folder) {
        ASSERT_NO_FATAL_FAILURE(killAt(std::move(request), "between-renames"));
        ASSERT_NE(readFile(folder / "c.crt"), kEarlierCertificate) << "the pause is not between the renames";
        ASSERT_EQ(readFile(folder / "k.pem"), kEarlierKey) << "the pause is not between the renames";
        ASSERT_TRUE(fs::exists(folder / kJournalFile)) << "the killed run left no journal";
    }

    // A run that writes other names into the folder, where the killed run's
    // journal is.
    ProcessRequest otherNames(const std::string& folder) const { return runOn(folder, "other.crt", "other_key.pem"); }
    ProcessResult runWithOtherNames(const std::string& folder) const { return runProcess(otherNames(folder)); }

    // The run succeeded, and the killed run's names hold one pair again;
    // nothing of the program's own is left in the folder.
    static void expectSettled(const ProcessResult& run, const fs::path& folder) {
        EXPECT_EQ(run.exitStatus, 0) << run.describe();
        EXPECT_EQ(judgePair(folder / "c.crt", folder / "k.pem"), "");
        if (run.exitStatus == 0)
            EXPECT_TRUE(keyMatchesCertificate(readFile(folder / "other.crt"), readFile(folder / "other_key.pem")));
        EXPECT_EQ(leftIn(folder), "");
    }

    // A killed run's pair on a volume that comes back from another loop
    // device: unmounted, the image attached anew while the old device still
    // holds it (so the two cannot be one), the old one detached, mounted at
    // the same folder.
    void settleOnAVolumeBackUnderOtherNumbers(const std::string& makeFileSystem, const std::string& mountCommand) {
        if (!enterPrivateMountNamespace()) GTEST_SKIP() << "no private mount namespace";
        const fs::path image = at("volume.img");
        writeFile(image, "");
        fs::resize_file(image, 16 << 20);
        ASSERT_TRUE(shell(makeFileSystem + " " + quoted(image) + " >/dev/null"));
        const fs::path volume = at("volume");
        fs::create_directory(volume);
        LoopDevice first(image);
        if (first.name().empty()) GTEST_SKIP() << "no loop device could be attached";
        Mount firstMount(mountCommand + " " + first.name(), volume);
        if (!firstMount.mounted()) GTEST_SKIP() << "the image could not be mounted";
        folderWithPair("volume");
        ASSERT_NO_FATAL_FAILURE(killBetweenTheRenames(runOn("volume"), volume));
        const FileNumber beforeTheRemount = fileNumberOf(volume / "c.crt");

        ASSERT_TRUE(firstMount.unmount());
        LoopDevice second(image);
        if (second.name().empty()) GTEST_SKIP() << "no second loop device could be attached";
        first.detach();
        Mount secondMount(mountCommand + " " + second.name(), volume);
        ASSERT_TRUE(secondMount.mounted());
        if (fileNumberOf(volume / "c.crt") == beforeTheRemount)
            GTEST_SKIP() << "the volume came back with the same numbers";

        const ProcessResult run = runWithOtherNames("volume");
        expectSettled(run, volume);
    }
};

TEST_F(ChangedWorldTest, Ext4VolumeBackFromAnotherLoopDeviceIsSettled) {
    if (!isRoot() || !haveTools("mkfs.ext4 losetup"))
        GTEST_SKIP() << "needs root, loop devices and e2fsprogs (mkfs.ext4)";
    settleOnAVolumeBackUnderOtherNumbers("mkfs.ext4 -q -F", "mount");
}

// exFAT numbers its files afresh at each mount, too.
TEST_F(ChangedWorldTest, ExfatVolumeBackFromAnotherLoopDeviceIsSettled) {
    if (!isRoot() || !haveTools("mkfs.exfat mount.exfat-fuse losetup"))
        GTEST_SKIP() << "needs root, loop devices and exFAT's tools (exfatprogs, exfat-fuse)";
    settleOnAVolumeBackUnderOtherNumbers("mkfs.exfat", "mount.exfat-fuse");
}

// A run killed while it wrote through a bind mount of the folder is settled
// by a run through the folder's own name, without waiting for a lock that
// is its own.
TEST_F(ChangedWorldTest, FolderWrittenThroughABindMountIsSettledThroughItsOwnName) {
    if (!isRoot() || !enterPrivateMountNamespace()) GTEST_SKIP() << "needs root and a private mount namespace";
    const fs::path folder = folderWithPair("real");
    fs::create_directory(at("mirror"));
    const Mount bound("mount --bind " + quoted(folder), at("mirror"));
    ASSERT_TRUE(bound.mounted());
    ASSERT_NO_FATAL_FAILURE(killBetweenTheRenames(runOn("mirror"), folder));

    ProcessResult run;
    EXPECT_LT(timedRun(otherNames("real"), run), kNoWaitSeconds) << run.describe();
    expectSettled(run, folder);
}

// A folder renamed after the crash: its journal is settled by a run into
// it under its new name. With a new, empty folder at the old name, a run
// there has nothing to settle and leaves the renamed folder as it is.
TEST_F(ChangedWorldTest, RenamedFolderIsSettledUnderItsNewName) {
    for (const bool emptyFolderAtTheOldName : {false, true}) {
        SCOPED_TRACE(emptyFolderAtTheOldName ? "a new empty folder at the old name" : "renamed");
        const std::string name = emptyFolderAtTheOldName ? "replaced" : "moved";
        const fs::path folder = folderWithPair(name);
        ASSERT_NO_FATAL_FAILURE(killBetweenTheRenames(runOn(name), folder));
        const fs::path renamed = at(name + "2");
        fs::rename(folder, renamed);
        if (emptyFolderAtTheOldName) {
            fs::create_directory(folder);
            const TreeSnapshot before = snapshotTree(renamed);
            const ProcessResult intoTheNewFolder = runWithOtherNames(name);
            EXPECT_EQ(intoTheNewFolder.exitStatus, 0) << intoTheNewFolder.describe();
            EXPECT_EQ(leftIn(folder), "");
            EXPECT_EQ(describeChanges(before, snapshotTree(renamed)), "");
        }
        const ProcessResult run = runWithOtherNames(name + "2");
        expectSettled(run, renamed);
    }
}

// Root acts on no journal but its own: another user's journal in the
// folder stops root's run there, which says whose it is and changes
// nothing, here nor in root's own folder, where root's dead run waits for
// root's next run into it.
TEST_F(ChangedWorldTest, AnotherUsersJournalDoesNotSteerRoot) {
    if (!isRoot() || !haveTools("setpriv")) GTEST_SKIP() << "needs root and setpriv to run as another user";
    const fs::path theirs = folderWithPair("theirs");
    for (const fs::path& file : {theirs, theirs / "c.crt", theirs / "k.pem"})
        ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherUser), 0) << file;
    ASSERT_NO_FATAL_FAILURE(killBetweenTheRenames(asUser(runOn("theirs"), kOtherUser), theirs));
    struct stat journal {};
    ASSERT_EQ(stat((theirs / kJournalFile).c_str(), &journal), 0);
    ASSERT_EQ(journal.st_uid, kOtherUser) << "the dead run's journal is not that user's";
    // The dead run's lock file is for the lock alone: taken and removed by
    // whichever run comes next; only the journal is at issue here.
    fs::remove(theirs / kLockFile);
    const fs::path mine = folderWithPair("mine");
    fs::permissions(mine, fs::perms(0700));
    ASSERT_NO_FATAL_FAILURE(killBetweenTheRenames(runOn("mine"), mine));
    const TreeSnapshot theirsBefore = snapshotTree(theirs);
    const TreeSnapshot mineBefore = snapshotTree(mine);

    const ProcessResult stopped = runWithOtherNames("theirs");
    EXPECT_EQ(stopped.exitStatus, exitStatusOf(failure::kOutputFilesBusy.code)) << stopped.describe();
    const std::string reason = lastLines(stopped.err, 2);
    EXPECT_NE(reason.find(kJournalFile), std::string::npos) << stopped.describe();
    EXPECT_NE(reason.find("left by a run of"), std::string::npos) << stopped.describe();
    EXPECT_EQ(describeChanges(theirsBefore, snapshotTree(theirs)), "");
    EXPECT_EQ(describeChanges(mineBefore, snapshotTree(mine)), "");

    const ProcessResult settled = runWithOtherNames("mine");
    expectSettled(settled, mine);
}

// A file system that went read-only since the crash (errors, or mounted so
// by hand) stops the next run at once with the system's reason: no other
// run holds the folder, so none is waited for.
TEST_F(ChangedWorldTest, ReadOnlyFileSystemAfterACrashStopsTheRunWithItsReason) {
    if (!isRoot() || !enterPrivateMountNamespace()) GTEST_SKIP() << "needs root and a private mount namespace";
    const fs::path volume = at("volume");
    fs::create_directory(volume);
    const Mount memory("mount -t tmpfs none", volume);
    ASSERT_TRUE(memory.mounted());
    folderWithPair("volume");
    ASSERT_NO_FATAL_FAILURE(killBetweenTheRenames(runOn("volume"), volume));
    ASSERT_TRUE(shell("mount -o remount,ro " + quoted(volume)));

    ProcessResult run;
    EXPECT_LT(timedRun(otherNames("volume"), run), kNoWaitSeconds) << run.describe();
    EXPECT_EQ(run.exitStatus, exitStatusOf(failure::kOutputFilesBusy.code)) << run.describe();
    const std::string reason = lastLines(run.err, 2);
    EXPECT_NE(reason.find("Read-only file system"), std::string::npos) << run.describe();
    EXPECT_EQ(reason.find("another run of the program is using"), std::string::npos) << run.describe();
}

// A certificate written in place (its folder takes no new files from the
// user), whose old file (a bundle of certificates) is much longer than the
// new one, and a key staged in another folder; killed past the commit
// point, before the certificate is written. The next run into the key's
// folder settles the pair.
TEST_F(ChangedWorldTest, LongOldFileWrittenInPlaceIsSettled) {
    const uid_t runner = isRoot() ? kNobody : geteuid();
    const fs::path fixed = at("fixed");
    const fs::path staged = at("staged");
    for (const fs::path& folder : {fixed, staged}) fs::create_directory(folder);
    const std::string oldCertificate = repeated(caMaterial().certificatePem, 16);
    ASSERT_GT(oldCertificate.size(), 16000u);
    writeFile(fixed / "c.crt", oldCertificate);
    writeFile(staged / "k.pem", kEarlierKey);
    fs::permissions(staged / "k.pem", fs::perms(0600));
    for (const fs::path& file : {fixed / "c.crt", staged / "k.pem", fixed, staged})
        ASSERT_EQ(chown(file.c_str(), runner, static_cast<gid_t>(-1)), 0) << file;
    fs::permissions(fixed, fs::perms(0555));
    const auto asRunner = [](ProcessRequest request) {
        request.unprivileged = true;
        return request;
    };
    ProcessRequest killed = asRunner(runIn(sandbox_, {"-host", "inplace.example", "-cert", "fixed/c.crt", "-key",
                                                      "staged/k.pem"}));
    ASSERT_NO_FATAL_FAILURE(killAt(killed, "commit"));
    ASSERT_EQ(readFile(fixed / "c.crt"), oldCertificate) << "the pause is not before the write in place";
    ASSERT_TRUE(fs::exists(staged / kJournalFile)) << "the killed run left no journal";

    const ProcessResult run = runProcess(asRunner(otherNames("staged")));
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_EQ(judgePair(fixed / "c.crt", staged / "k.pem", oldCertificate, kEarlierKey), "");
    EXPECT_EQ(leftIn(staged), "");
    EXPECT_EQ(leftIn(fixed), "");
}

// Root writes into a folder that another user could change; while the run
// holds the folder, its name is moved away and a link to a folder of
// root's put in its place. The run acts through the folder it opened,
// never through the name again: root's folder stays as it was, and the
// pair the run wrote is whole where the folder is now.
TEST_F(ChangedWorldTest, FolderSwappedForALinkWhileHeldIsNeverFollowed) {
    if (!isRoot()) GTEST_SKIP() << "needs root to write into another folder through a link";
    folderWithPair("theirs");
    const fs::path roots = at("roots");
    fs::create_directory(roots);
    writeFile(roots / "c.crt", "root's own file\n");

    ProcessRequest request = runOn("theirs");
    const fs::path marker = pauses() / "paused";
    pauseAt(request, "locked", marker);
    ProcessResult run;
    std::thread running([&] { run = runProcess(request); });
    for (int tries = 0; tries < 6000 && !fs::exists(marker); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool paused = fs::exists(marker);
    if (paused) {
        fs::rename(at("theirs"), at("moved"));
        fs::create_directory_symlink(roots, at("theirs"));
    }
    fs::remove(marker);
    running.join();
    ASSERT_TRUE(paused) << "the run never reached its pause once locked\n" << run.describe();

    EXPECT_EQ(readFile(roots / "c.crt"), "root's own file\n");
    std::string names;
    for (const fs::directory_entry& entry : fs::directory_iterator(roots)) names += entry.path().filename().string() + " ";
    EXPECT_EQ(names, "c.crt ") << run.describe();
    EXPECT_EQ(run.exitStatus, 0) << run.describe();
    EXPECT_EQ(judgePair(at("moved") / "c.crt", at("moved") / "k.pem"), "");
}

}  // namespace
}  // namespace kelvo::hostile
