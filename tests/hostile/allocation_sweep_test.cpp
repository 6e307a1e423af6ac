// Whole runs of the allocation-failure build, each with one library
// allocation made to fail: whichever it is, the run must succeed or end with
// a known failure line and code, leak nothing (LeakSanitizer in the
// sanitized build), keep earlier files at both names and leave no temporary
// file behind.
//
// Allocations are counted in phases: before key generation and after it,
// where the count is the same from run to run, inside it, where it varies
// with the random primes and is only sampled, and inside the CA's
// signature, which every sweep tries whole. KELVO_SWEEP=full makes
// the sweep dense outside key generation (it takes hours); by default a
// deterministic sample of KELVO_SWEEP_RUNS runs per case (100) is taken.
// KELVO_SWEEP_SHARD=k/n runs only the allocations N with N mod n = k, so
// that shards can run side by side; KELVO_SWEEP_ALLOCATIONS=phase:N,...
// runs just those (to replay what a sweep reported).
//
// Leaks that the crypto library causes itself when one of its allocations
// fails are suppressed (allocation_sweep.supp); every other leak fails.
//
// The program's own operator new is failed too, inside the output pair's
// commit and inside the settlement of a dead run's journal: every N from 1
// until a run meets no failure, in shard 0 (these sweeps are short). Such
// a run ends with the out-of-memory code (-72, or the stage's own), both
// names hold a matching pair, nothing of the run is left beside them, and a
// dead run's journal that the run did not settle stays as it was found.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/hostile/harness.h"
#include "tests/support/pem.h"

namespace kelvo::hostile {
namespace {

// The journal a run keeps in its output folder while it commits, and the
// folder's lock, which a killed run leaves and the next run removes.
constexpr const char* kJournalFile = ".kelvo_certificates.journal";
constexpr const char* kLockFile = ".kelvo_certificates.lock";

constexpr const char* kPhases[] = {"setup", "keygen", "rest", "casign"};
constexpr int kPhaseCount = 4;

struct Counts {
    unsigned long phase[kPhaseCount] = {};
    bool reached = false;
};

// A report of the test build: "name count" per phase, and "reached 0|1".
std::map<std::string, unsigned long> readReport(const fs::path& report) {
    std::map<std::string, unsigned long> values;
    std::ifstream file(report);
    std::string name;
    unsigned long value = 0;
    while (file >> name >> value) values[name] = value;
    return values;
}

Counts readCounts(const fs::path& report) {
    std::map<std::string, unsigned long> values = readReport(report);
    Counts counts;
    for (int i = 0; i < kPhaseCount; ++i) counts.phase[i] = values[kPhases[i]];
    counts.reached = values["reached"] != 0;
    return counts;
}

struct Plan {
    bool full = false;
    std::string only;  // "phase:N,phase:N"; empty: chosen by the counts
    unsigned long runs = 100;
    unsigned long shard = 0;
    unsigned long shards = 1;
};

Plan readPlan() {
    Plan plan;
    if (const char* mode = std::getenv("KELVO_SWEEP")) plan.full = std::string(mode) == "full";
    if (const char* only = std::getenv("KELVO_SWEEP_ALLOCATIONS")) plan.only = only;
    if (const char* runs = std::getenv("KELVO_SWEEP_RUNS")) plan.runs = std::max(10ul, std::strtoul(runs, nullptr, 10));
    if (const char* shard = std::getenv("KELVO_SWEEP_SHARD")) {
        char* slash = nullptr;
        plan.shard = std::strtoul(shard, &slash, 10);
        if (slash != nullptr && *slash == '/') plan.shards = std::max(1ul, std::strtoul(slash + 1, nullptr, 10));
    }
    return plan;
}

// N from 1 to last in steps of stride, last included.
void addStrided(std::vector<unsigned long>& out, unsigned long last, unsigned long stride) {
    for (unsigned long n = 1; n <= last; n += stride) out.push_back(n);
    if (last > 0 && out.back() != last) out.push_back(last);
}

struct Scenario {
    std::string settings;
    std::optional<Keyboard> keyboard;
    int cleanStatus;  // what the run gives when no allocation fails
};

// Whose allocations a run fails: the crypto library's (KELVO_FAIL_ALLOCATION,
// phases kPhases) or the program's own operator new
// (KELVO_FAIL_OPERATOR_NEW, phases "commit" and "recovery").
enum class Seam { kLibrary, kOperatorNew };

// A run's failure as memory running out in the program's own code: the
// line "Out of memory", then the failure line of code.
std::string judgeOutOfMemory(const ProcessResult& run, int code) {
    if (run.exitStatus == 0) return {};
    if (run.exitStatus != exitStatusOf(code))
        return "exit status " + std::to_string(run.exitStatus) + ", not the out-of-memory code " + std::to_string(code);
    if (run.err.find("Out of memory\n") == std::string::npos) return "no \"Out of memory\" line";
    return {};
}

std::string clipped(std::string details) {
    if (details.size() > 6000) details = "..." + details.substr(details.size() - 6000);
    return details;
}

class AllocationSweep : public ::testing::Test {
protected:
    AllocationSweep() : sandbox_(ProgramUnderTest{KELVO_ALLOCFAIL_PROGRAM, {}}) {
        fs::create_directory(sandbox_.work() / "out");
    }

    // A run of the allocation-failure build on the output names, both
    // reports asked for, with the sanitizer's leak check.
    ProcessRequest sweepRun(const Scenario& scenario) const {
        const OutputNames names = outputNames();
        fs::remove(report());
        fs::remove(operatorNewReport());
        ProcessRequest request = runIn(sandbox_, {"-host", "sweep.example", "-host", "10.0.0.9", "-cert",
                                                  names.certificate.string(), "-key", names.key.string()});
        request.keyboard = scenario.keyboard;
        request.environment = {
            {"KELVO_ALLOCATION_REPORT", report().string()},
            {"KELVO_OPERATOR_NEW_REPORT", operatorNewReport().string()},
            // Suppressions match on the library's frames, which only the
            // slow unwinder finds: the library keeps no frame pointers.
            {"ASAN_OPTIONS", "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=20"},
            {"LSAN_OPTIONS", "suppressions=" KELVO_SWEEP_SUPPRESSIONS ":print_suppressions=0"}};
        return request;
    }

    // A run over the earlier pair; failing ("phase:N") names the allocation
    // that fails.
    ProcessRequest renewal(const Scenario& scenario, Seam seam, const std::string& failing) const {
        const OutputNames names = outputNames();
        writeFile(names.certificate, *names.certificateBefore);
        writeFile(names.key, *names.keyBefore);
        ProcessRequest request = sweepRun(scenario);
        if (!failing.empty()) request.environment[failingVariable(seam)] = failing;
        return request;
    }
    ProcessResult runOnce(const Scenario& scenario, const std::string& failing) {
        return runProcess(renewal(scenario, Seam::kLibrary, failing));
    }

    // Runs with the given allocation failing; false when that allocation
    // was never reached.
    bool sweepOne(const Scenario& scenario, const std::string& phase, unsigned long n) {
        const std::string failing = phase + ":" + std::to_string(n);
        const ProcessResult run = runOnce(scenario, failing);
        std::string verdict = judgeFiles(run, outputNames());
        if (verdict.empty() && !leakedSecrets(run, sandbox_.root(), sandbox_.inputs(), caMaterial(), {}).empty())
            verdict = "a secret leaked";
        recordRun(run, "KELVO_FAIL_ALLOCATION=" + failing, verdict);
        return readCounts(report()).reached;
    }

    // Counts the run; a verdict other than empty fails the test, and what
    // the run left goes, so that the next run starts clean.
    void recordRun(const ProcessResult& run, const std::string& what, const std::string& verdict) {
        countRun(run);
        if (verdict.empty()) return;
        ADD_FAILURE() << what << ": " << verdict << "\n" << clipped(run.describe());
        for (const fs::path& leftover : leftoverTemporaries(out())) fs::remove(leftover);
    }

    // A run held between its two renames is killed there: it has passed
    // its commit point and moved the new certificate, not yet the new key.
    void killBetweenTheRenames(ProcessRequest& request) const {
        const fs::path marker = sandbox_.root() / "paused";
        request.environment[kPauseAtVariable] = "between-renames";
        request.environment[kPauseFileVariable] = marker.string();
        request.interruption.emplace();
        request.interruption->marker = marker;
        request.interruption->signal = SIGKILL;
    }

    // The commit of a renewal with its Nth operator new failing, killed
    // between its renames if it gets that far: then the journal it
    // committed must bring the next run to a whole pair. False when the
    // failure was never reached.
    bool sweepCommit(const Scenario& scenario, unsigned long n) {
        const std::string failing = "commit:" + std::to_string(n);
        ProcessRequest request = renewal(scenario, Seam::kOperatorNew, failing);
        killBetweenTheRenames(request);
        const ProcessResult run = runProcess(request);
        const bool reached = readReport(operatorNewReport())["reached"] != 0;
        if (run.interrupted) {
            countRun(run);
            settleOnly(scenario, DeadRun{readFile(outputNames().certificate), outputFolder()},
                       "KELVO_FAIL_OPERATOR_NEW=" + failing);
            return reached;
        }
        std::string verdict = judgeFiles(run, outputNames());
        // The commit is the certificate stage's: memory running out there is -70.
        if (verdict.empty()) verdict = judgeOutOfMemory(run, -70);
        if (verdict.empty() && !leakedSecrets(run, sandbox_.root(), sandbox_.inputs(), caMaterial(), {}).empty())
            verdict = "a secret leaked";
        recordRun(run, "KELVO_FAIL_OPERATOR_NEW=" + failing, verdict);
        return reached;
    }

    void countRun(const ProcessResult& run) {
        ++reachedCodes_[run.exitStatus];
        ++runs_;
    }

    void sweep(const Scenario& scenario) {
        sandbox_.writeSettings(scenario.settings);
        Counts least, most;
        for (int i = 0; i < 3; ++i) {
            const ProcessResult run = runOnce(scenario, "");
            ASSERT_EQ(run.exitStatus, scenario.cleanStatus) << run.describe();
            ASSERT_EQ(judgeFiles(run, outputNames()), "") << run.describe();
            const Counts counts = readCounts(report());
            for (int p = 0; p < kPhaseCount; ++p) {
                least.phase[p] = i == 0 ? counts.phase[p] : std::min(least.phase[p], counts.phase[p]);
                most.phase[p] = std::max(most.phase[p], counts.phase[p]);
            }
        }
        ASSERT_GT(least.phase[0], 0u) << "the test build counts no allocation";
        ASSERT_EQ(least.phase[0], most.phase[0]) << "set-up allocations vary from run to run";

        const Plan plan = readPlan();
        std::vector<unsigned long> chosen[kPhaseCount];
        if (!plan.only.empty()) {
            std::istringstream list(plan.only);
            std::string item;
            while (std::getline(list, item, ',')) {
                for (int p = 0; p < kPhaseCount; ++p) {
                    const std::string prefix = std::string(kPhases[p]) + ":";
                    if (item.rfind(prefix, 0) == 0) chosen[p].push_back(std::stoul(item.substr(prefix.size())));
                }
            }
        } else if (plan.full) {
            addStrided(chosen[0], most.phase[0], 1);
            addStrided(chosen[1], least.phase[1], 11);
            addStrided(chosen[2], most.phase[2], 1);
            addStrided(chosen[3], most.phase[3], 1);
        } else {
            // Most runs where the program's own stages work, after key
            // generation; fewer through the library's set-up and the
            // key generation itself.
            const unsigned long share[3] = {plan.runs * 3 / 10, plan.runs / 10, plan.runs * 6 / 10};
            for (int p = 0; p < 3; ++p) {
                const unsigned long last = p == 1 ? least.phase[p] : most.phase[p];
                addStrided(chosen[p], last, std::max(1ul, last / std::max(1ul, share[p])));
            }
            // The CA's signature, where the library once crashed on a
            // failed allocation, is small enough to try whole.
            addStrided(chosen[3], most.phase[3], 1);
        }
        for (int p = 0; p < kPhaseCount; ++p) {
            for (unsigned long n : chosen[p]) {
                if (n % plan.shards == plan.shard) sweepOne(scenario, kPhases[p], n);
            }
        }
        // Past the counted allocations the failure is never reached: the
        // count is complete. Allocations after key generation may vary by a
        // few with the key, so the check starts a little past the most seen.
        if (plan.shard == 0 && plan.only.empty()) {
            EXPECT_FALSE(sweepOne(scenario, "setup", most.phase[0] + 1));
            EXPECT_FALSE(sweepOne(scenario, "rest", most.phase[2] + 8));
            EXPECT_FALSE(sweepOne(scenario, "casign", most.phase[3] + 8));
        }

        std::ostringstream counted;
        counted << "set-up " << least.phase[0] << ", key generation " << least.phase[1] << "-" << most.phase[1]
                << ", after it " << least.phase[2] << "-" << most.phase[2] << " and the CA's signature "
                << least.phase[3] << "-" << most.phase[3];
        printSummary(counted.str());
    }

    // "allocations per run: what; R runs; exit statuses reached: ...", on
    // standard output and as the test's property.
    void printSummary(const std::string& what) {
        std::ostringstream summary;
        summary << "allocations per run: " << what << "; " << runs_ << " runs; exit statuses reached:";
        for (const auto& [status, count] : reachedCodes_) {
            if (status < 0) {
                summary << " killed x" << count;
            } else {
                summary << " " << (status == 0 ? 0 : status - 256) << "x" << count;
            }
        }
        std::cout << summary.str() << std::endl;
        RecordProperty("summary", summary.str());
    }

    OutputNames outputNames() const {
        return {sandbox_.work() / kCertificate, sandbox_.work() / kKey, kEarlierCertificate, kEarlierKey, ""};
    }
    fs::path out() const { return sandbox_.work() / "out"; }
    fs::path report() const { return sandbox_.root() / "allocations"; }
    fs::path operatorNewReport() const { return sandbox_.root() / "operator-new"; }
    static const char* failingVariable(Seam seam) {
        return seam == Seam::kLibrary ? "KELVO_FAIL_ALLOCATION" : "KELVO_FAIL_OPERATOR_NEW";
    }

    // How many operator new calls of phase a clean run made.
    unsigned long operatorNewCount(const std::string& phase) { return readReport(operatorNewReport())[phase]; }

    // The failure runs stop at the first N a run does not reach; the count
    // may differ by a few from run to run (the lengths of what is written),
    // never by this much.
    static unsigned long sweepLimit(unsigned long counted) { return 2 * counted + 16; }

    // What a run killed between its two renames left: the new certificate
    // beside the old key, and its journal with the staged key and backups.
    struct DeadRun {
        std::string newCertificate;
        TreeSnapshot left;  // out/ but its lock, as the run left it
    };

    TreeSnapshot outputFolder() const {
        TreeSnapshot files = snapshotTree(out());
        files.erase(kLockFile);
        return files;
    }

    // Nothing, with the test failed, when the run did not die there.
    std::optional<DeadRun> leaveDeadRun(const Scenario& scenario) {
        const OutputNames names = outputNames();
        ProcessRequest request = renewal(scenario, Seam::kOperatorNew, "");
        killBetweenTheRenames(request);
        const ProcessResult killed = runProcess(request);
        countRun(killed);
        DeadRun dead{readFile(names.certificate), outputFolder()};
        if (killed.signal == SIGKILL && dead.newCertificate != *names.certificateBefore &&
            readFile(names.key) == *names.keyBefore && dead.left.count(kJournalFile) == 1)
            return dead;
        ADD_FAILURE() << "the run did not die between its renames with its journal\n" << killed.describe();
        return std::nullopt;
    }

    // Both names hold a pair: the old one, or the dead run's new one.
    std::string judgePair(const DeadRun& dead) const {
        const OutputNames names = outputNames();
        const std::string certificate = readFile(names.certificate);
        const std::string key = readFile(names.key);
        if (certificate == *names.certificateBefore && key == *names.keyBefore) return {};
        if (certificate == dead.newCertificate && keyMatchesCertificate(certificate, key)) return {};
        return "the names hold no pair";
    }

    // A run that settles what the folder holds and then fails on its CA
    // settings (no key entry: -39), so that the names show the settlement
    // alone.
    static constexpr int kSettingsFailure = -39;
    ProcessResult settlingRun(const Scenario& scenario, const std::string& failing) {
        sandbox_.writeSettings("ca_certificate = not base64 at all\n");
        ProcessRequest request = sweepRun(scenario);
        if (!failing.empty()) request.environment[failingVariable(Seam::kOperatorNew)] = failing;
        const ProcessResult run = runProcess(request);
        sandbox_.writeSettings(scenario.settings);
        return run;
    }

    // A settling run on dead's folder: it ran out of memory (-72) or failed
    // on its settings; it left the journal exactly as it found it, or the
    // names hold a pair; nothing of it or, once the journal is gone, of the
    // dead run is left.
    std::string judgeSettling(const ProcessResult& run, const DeadRun& dead) const {
        if (run.timedOut || run.signal != 0 || hasSanitizerReport(run) || run.exitStatus == 0)
            return judgeFiles(run, {outputNames().certificate, outputNames().key, std::nullopt, std::nullopt, ""});
        if (!endsWithFailureLine(run)) return "no failure line at the end";
        if (run.exitStatus != exitStatusOf(kSettingsFailure)) {
            if (std::string verdict = judgeOutOfMemory(run, -72); !verdict.empty()) return verdict;
        }
        const TreeSnapshot after = outputFolder();
        for (const auto& [name, content] : after)
            if (dead.left.count(name) == 0) return name + " left beside the pair";
        const auto journal = after.find(kJournalFile);
        if (journal == after.end()) {
            if (!leftoverTemporaries(out()).empty()) return "the journal is gone, files it named are not";
            return judgePair(dead);
        }
        if (journal->second != dead.left.at(kJournalFile)) return "the dead run's journal changed";
        if (after == dead.left) return {};
        return judgePair(dead);
    }

    // A clean settling run on what dead left, as the next run after
    // another one: it settles the journal.
    void settleOnly(const Scenario& scenario, const DeadRun& dead, const std::string& after) {
        const ProcessResult run = settlingRun(scenario, "");
        std::string verdict = judgeSettling(run, dead);
        if (verdict.empty() && outputFolder().count(kJournalFile) != 0) verdict = "the journal was not settled";
        recordRun(run, "the run settling after " + after, verdict);
    }

    Sandbox sandbox_;
    std::map<int, unsigned long> reachedCodes_;
    unsigned long runs_ = 0;
};

TEST_F(AllocationSweep, PlainCaMaterial) {
    sweep({settingsText(caMaterial().certificatePem, caMaterial().keyPem), std::nullopt, 0});
}

TEST_F(AllocationSweep, EncryptedCaKeyTypedOnATerminal) {
    const std::string entry = std::string(kCaPassPhrase) + "\n";
    sweep({settingsText(caMaterial().certificatePem, caMaterial().encryptedTraditionalKeyPem),
           Keyboard{kPrompt, {entry, entry, entry}}, 0});
}

TEST_F(AllocationSweep, CaKeyOfAnotherPair) {
    sweep({settingsText(caMaterial().certificatePem, caMaterial().otherRsaKeyPem), std::nullopt, exitStatusOf(-69)});
}

TEST_F(AllocationSweep, OperatorNewInTheCommitOfARenewal) {
    if (readPlan().shard != 0) GTEST_SKIP() << "runs whole in shard 0";
    const Scenario plain{settingsText(caMaterial().certificatePem, caMaterial().keyPem), std::nullopt, 0};
    sandbox_.writeSettings(plain.settings);
    const ProcessResult counting = runOnce(plain, "");
    ASSERT_EQ(counting.exitStatus, 0) << counting.describe();
    ASSERT_EQ(judgeFiles(counting, outputNames()), "") << counting.describe();
    const unsigned long counted = operatorNewCount("commit");
    ASSERT_GT(counted, 0u) << "the test build counts no operator new in the commit";

    unsigned long n = 1;
    while (n <= sweepLimit(counted) && sweepCommit(plain, n)) ++n;
    EXPECT_LE(n, sweepLimit(counted)) << "every run met a failure";
    printSummary("operator new in the commit " + std::to_string(counted) + ", failed at 1 to " +
                 std::to_string(n - 1));
}

// Each run of the row: a dead run's folder (killed between its renames),
// then a run whose Nth operator new inside the settlement fails and which,
// past the settlement, fails on its CA settings, so that the names show
// what the settlement did; when it changed the folder and left the
// journal, a clean run that settles it. A folder left exactly as it was
// found is the next N's dead run.
TEST_F(AllocationSweep, OperatorNewInTheRecoveryOfADeadRunsJournal) {
    if (readPlan().shard != 0) GTEST_SKIP() << "runs whole in shard 0";
    const Scenario plain{settingsText(caMaterial().certificatePem, caMaterial().keyPem), std::nullopt, 0};
    sandbox_.writeSettings(plain.settings);
    ASSERT_TRUE(leaveDeadRun(plain));
    const ProcessResult counting = runProcess(sweepRun(plain));
    countRun(counting);
    ASSERT_EQ(counting.exitStatus, 0) << counting.describe();
    ASSERT_EQ(judgeFiles(counting, {outputNames().certificate, outputNames().key, std::nullopt, std::nullopt, ""}),
              "")
        << counting.describe();
    const unsigned long count = operatorNewCount("recovery");
    ASSERT_GT(count, 0u) << "the test build counts no operator new in the recovery";

    std::optional<DeadRun> dead;
    unsigned long n = 1;
    unsigned long deadRuns = 0;
    bool reached = true;
    while (reached && n <= sweepLimit(count)) {
        if (!dead) {
            dead = leaveDeadRun(plain);
            ++deadRuns;
            if (!dead) break;
        }
        const std::string failing = "recovery:" + std::to_string(n);
        const ProcessResult run = settlingRun(plain, failing);
        reached = readReport(operatorNewReport())["reached"] != 0;
        const std::string verdict = judgeSettling(run, *dead);
        recordRun(run, "KELVO_FAIL_OPERATOR_NEW=" + failing, verdict);
        if (!verdict.empty()) {
            dead.reset();
        } else if (outputFolder() != dead->left) {
            if (outputFolder().count(kJournalFile) != 0) settleOnly(plain, *dead, "KELVO_FAIL_OPERATOR_NEW=" + failing);
            dead.reset();
        }
        ++n;
    }
    EXPECT_FALSE(reached) << "every run met a failure";
    printSummary("operator new in the recovery " + std::to_string(count) + ", failed at 1 to " +
                 std::to_string(n - 2) + " over " + std::to_string(deadRuns) + " dead runs");
}

}  // namespace
}  // namespace kelvo::hostile
