// The commit of the output pair, failed and crashed at every call it makes
// to the file system: for each call and each outcome, the names end up
// holding a matching pair (the old one or the new one) and nothing else is
// left in their folders once the next run has locked them; a crash of that
// recovery at any of its own calls is recovered by the run after it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "output/commit_record.h"
#include "output/folder_lock.h"
#include "output/output_pair.h"
#include "fs/path_names.h"
#include "tests/support/files.h"
#include "tests/support/problem_text.h"
#include "tests/support/scripted_file_system.h"

namespace kelvo {
namespace {

namespace stdfs = std::filesystem;
using test::ScriptedFileSystem;
using Fault = ScriptedFileSystem::Fault;

constexpr const char* kOldCertificate = "certificate A\n";
constexpr const char* kOldKey = "key A\n";
constexpr const char* kNewCertificate = "certificate B\n";
constexpr const char* kNewKey = "key B\n";

// Every call of a recovery is crashed on Linux; under Wine, where each call
// costs many times more, every fourth (the explorer tries the sequences of
// runs on both programs, this table the real platform's calls).
#ifdef _WIN32
constexpr int kRecoveryStride = 4;
#else
constexpr int kRecoveryStride = 1;
#endif

struct Layout {
    const char* what;
    const char* certificateFolder;
    const char* keyFolder;
    bool oldPair;  // both names hold the old pair before the run
    // The certificate's folder takes no new files: the certificate is
    // written in place, which cannot be undone, inside the commit.
    bool certificateInPlace = false;
    bool noHardLinks = false;  // old files are backed up by copying
};

const Layout kLayouts[] = {
    {"one folder, old pair", "out", "out", true},
    {"one folder, no files yet", "out", "out", false},
    {"two folders, old pair", "certs", "keys", true},
    {"certificate written in place", "fixed", "keys", true, true},
    {"no hard links", "out", "out", true, false, true},
};

std::string contentOf(const stdfs::path& name) {
    std::error_code error;
    return stdfs::exists(name, error) ? test::readFile(name) : std::string("<missing>");
}

class OutputPairCrash : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // In memory where the system offers it: thousands of runs make and
        // remove the folders.
        std::error_code error;
        const stdfs::path base = stdfs::is_directory("/dev/shm", error) ? stdfs::path("/dev/shm")
                                                                         : stdfs::path(::testing::TempDir());
        // The process number keeps two suites that run at once apart.
        root_ = stdfs::absolute(base / ("kelvo-crash-" + std::to_string(getpid()) + "-" + info->name()));
        stdfs::remove_all(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        stdfs::remove_all(root_, ignored);
    }

    void lay(const Layout& layout) {
        stdfs::remove_all(root_);
        certificateInPlace_ = layout.certificateInPlace;
        noHardLinks_ = layout.noHardLinks;
        certificate_ = root_ / layout.certificateFolder / "issued.crt";
        key_ = root_ / layout.keyFolder / "issued_key.pem";
        stdfs::create_directories(certificate_.parent_path());
        stdfs::create_directories(key_.parent_path());
        if (layout.oldPair) {
            test::writeFile(certificate_, kOldCertificate);
            test::writeFile(key_, kOldKey);
        }
    }

    // One run's output steps, as the program makes them: the problem of the
    // step that failed, or none.
    Status issue(fs::FileSystem& files) {
        OutputPair pair(files);
        if (Status problem = pair.resolve(certificate_.string(), key_.string())) return problem;
        if (Status problem = pair.lock(std::chrono::milliseconds(0))) return problem;
        if (Status problem = pair.prepare(Role::kKey)) return problem;
        if (Status problem = pair.fill(Role::kKey, kNewKey)) return problem;
        if (Status problem = pair.prepare(Role::kCertificate)) return problem;
        if (Status problem = pair.fill(Role::kCertificate, kNewCertificate)) return problem;
        return pair.commit();
    }

    // The next run, as far as it goes in the output folders before it fails
    // elsewhere (its settings file, say): it locks them, and recovers.
    Status nextRun(fs::FileSystem& files) {
        OutputPair pair(files);
        if (Status problem = pair.resolve(certificate_.string(), key_.string())) return problem;
        return pair.lock(std::chrono::milliseconds(0));
    }

    // "old", "new", "none" (both missing), or what is wrong.
    std::string pairAtNames() const {
        const std::string certificate = contentOf(certificate_);
        const std::string key = contentOf(key_);
        if (certificate == kOldCertificate && key == kOldKey) return "old";
        if (certificate == kNewCertificate && key == kNewKey) return "new";
        if (certificate == "<missing>" && key == "<missing>") return "none";
        return "mismatch: certificate '" + certificate + "', key '" + key + "'";
    }

    // What is in the output folders besides the two names.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& folder : {certificate_.parent_path(), key_.parent_path()}) {
            for (const auto& entry : stdfs::directory_iterator(folder)) {
                const stdfs::path name = entry.path();
                if (name != certificate_ && name != key_ &&
                    std::find(names.begin(), names.end(), name.string()) == names.end())
                    names.push_back(name.string());
            }
        }
        return names;
    }

    struct RunResult {
        bool succeeded = false;
        std::string problem;  // what the run would report, when it did not succeed
        bool crashed = false;
        std::vector<std::string> calls;  // what the run called, in order
    };

    // One run (the issuing one, or the next one, which only locks) on a
    // scripted file system of its own, gone with its handles before the disk
    // is judged: Windows shows a file that is deleted while a handle holds it.
    RunResult run(bool issuing, int call = 0, Fault fault = Fault::kNone) {
        ScriptedFileSystem files;
        arrange(files);
        files.faultAt(call, fault, ENOSPC);
        RunResult outcome;
        const Status problem = issuing ? issue(files) : nextRun(files);
        outcome.succeeded = !problem;
        outcome.problem = test::describe(problem);
        outcome.crashed = files.crashed();
        outcome.calls = files.callNames();
        return outcome;
    }

    void arrange(ScriptedFileSystem& files) const {
        if (certificateInPlace_) files.refuseNewFilesIn(certificate_.parent_path().string());
        if (noHardLinks_) files.refuseLinks();
    }

    // The key's content: for a layout with a file written in place, where
    // the pair can only be judged by the file that is replaced.
    std::string keyAtName() const { return contentOf(key_); }

    stdfs::path root_;
    bool certificateInPlace_ = false;
    bool noHardLinks_ = false;
    stdfs::path certificate_;
    stdfs::path key_;
};

TEST_F(OutputPairCrash, EveryCallFailedOrCrashedLeavesAMatchingPairAndNothingElse) {
    int points = 0;
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.what);
        lay(layout);
        const RunResult clean = run(true);
        ASSERT_TRUE(clean.succeeded) << clean.problem;
        ASSERT_EQ(pairAtNames(), "new");
        ASSERT_TRUE(leftovers().empty()) << leftovers().front();
        const std::string before = layout.oldPair ? "old" : "none";

        for (int call = 1; call <= static_cast<int>(clean.calls.size()); ++call) {
            for (const Fault fault : {Fault::kFail, Fault::kCrashBefore, Fault::kCrashAfter}) {
                SCOPED_TRACE("call " + std::to_string(call) + " (" + clean.calls[call - 1] + "), " +
                             (fault == Fault::kFail ? "fails" : fault == Fault::kCrashBefore ? "crash before" : "crash after"));
                lay(layout);
                const RunResult faulted = run(true, call, fault);
                ++points;
                if (!faulted.crashed && layout.certificateInPlace) {
                    // A write in place that fails may leave its file
                    // damaged, as any write would; the replaced key then
                    // stays the old one.
                    EXPECT_EQ(faulted.succeeded ? pairAtNames() : keyAtName(), faulted.succeeded ? "new" : kOldKey);
                } else if (!faulted.crashed) {
                    // A failed run leaves the names as they were; one that
                    // reports success leaves the new pair.
                    EXPECT_EQ(pairAtNames(), faulted.succeeded ? "new" : before);
                }
                const RunResult recovery = run(false);
                ASSERT_TRUE(recovery.succeeded) << recovery.problem;
                const std::string recovered = pairAtNames();
                if (!layout.certificateInPlace) EXPECT_TRUE(recovered == before || recovered == "new") << recovered;
                if (!faulted.crashed && faulted.succeeded) EXPECT_EQ(recovered, "new");
                const std::vector<std::string> left = leftovers();
                EXPECT_TRUE(left.empty()) << left.front();

                // The recovery itself crashed at each of its calls, then the
                // run after it.
                if (!faulted.crashed) continue;
                for (int again = 1; again <= static_cast<int>(recovery.calls.size()); again += kRecoveryStride) {
                    SCOPED_TRACE("recovery crashed at call " + std::to_string(again));
                    lay(layout);
                    run(true, call, fault);
                    run(false, again, Fault::kCrashAfter);
                    const RunResult settling = run(false);
                    ASSERT_TRUE(settling.succeeded) << settling.problem;
                    const std::string settled = pairAtNames();
                    if (!layout.certificateInPlace) {
                        EXPECT_TRUE(settled == before || settled == "new") << settled;
                    } else {
                        EXPECT_TRUE(keyAtName() == kOldKey || keyAtName() == kNewKey);
                    }
                    EXPECT_TRUE(leftovers().empty());
                    ++points;
                }
            }
        }
    }
    std::cout << "[ crash points ] " << points << " runs failed or crashed at a call, each recovered\n";
    RecordProperty("crash_points", points);
}

// A failure past the commit point, where nothing may allocate, is reported
// as the commit's failure of the file it hit, with the system's text for
// that file's name as given, and the pair is put back.
TEST_F(OutputPairCrash, FailurePastTheCommitPointNamesTheFileItHit) {
    const Layout& layout = kLayouts[2];  // two folders, old pair
    lay(layout);
    const RunResult clean = run(true);
    ASSERT_TRUE(clean.succeeded) << clean.problem;
    // The commit's renames, the certificate's first: the only ones of a
    // clean run.
    std::vector<int> renames;
    for (int call = 1; call <= static_cast<int>(clean.calls.size()); ++call)
        if (clean.calls[call - 1] == "rename") renames.push_back(call);
    ASSERT_EQ(renames.size(), 2u);
    const struct {
        const char* what;
        int call;
        const Failure& failure;
        const stdfs::path& file;
    } rows[] = {
        {"the certificate's rename", renames[0], failure::kWriteCertificate, certificate_},
        {"the key's rename", renames[1], failure::kSaveKey, key_},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        lay(layout);
        ScriptedFileSystem files;
        arrange(files);
        files.faultAt(row.call, Fault::kFail, ENOSPC);
        const Status problem = issue(files);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->code(), row.failure.code);
        EXPECT_EQ(problem->detail().fileName, row.file.string());
        EXPECT_EQ(problem->detail().systemError, ENOSPC);
        EXPECT_EQ(pairAtNames(), "old");
    }
}

// Runs into one folder take turns: a run waits for the lock's holder and
// takes the lock once it goes, gives up after its limit, and leaves no
// lock file behind.
TEST_F(OutputPairCrash, FolderLockWaitsForItsHolderWithinItsLimit) {
    lay(kLayouts[0]);
    const std::string folder = certificate_.parent_path().string();
    fs::FileSystem& files = fs::systemFileSystem();
    auto holding = FolderLock::take(files, folder, folder, std::chrono::milliseconds(0));
    ASSERT_TRUE(holding && *holding != nullptr) << (holding ? "no lock" : test::describe(holding.error()));
    std::unique_ptr<FolderLock> holder = std::move(*holding);

    const auto impatient = FolderLock::take(files, folder, folder, std::chrono::milliseconds(100));
    ASSERT_FALSE(impatient);
    EXPECT_EQ(impatient.error().code(), failure::kOutputFilesBusy.code);
    EXPECT_EQ(impatient.error().detail().lines, test::busyFolderLine(folder));

    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.reset();
    });
    auto patient = FolderLock::take(files, folder, folder, std::chrono::seconds(20));
    release.join();
    ASSERT_TRUE(patient && *patient != nullptr) << (patient ? "no lock" : test::describe(patient.error()));
    patient->reset();
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

}  // namespace
}  // namespace kelvo
