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
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/hostile/harness.h"

namespace kelvo::hostile {
namespace {

constexpr const char* kPhases[] = {"setup", "keygen", "rest", "casign"};
constexpr int kPhaseCount = 4;

struct Counts {
    unsigned long phase[kPhaseCount] = {};
    bool reached = false;
};

Counts readCounts(const fs::path& report) {
    Counts counts;
    std::ifstream file(report);
    std::string name;
    unsigned long value = 0;
    while (file >> name >> value) {
        for (int i = 0; i < kPhaseCount; ++i)
            if (name == kPhases[i]) counts.phase[i] = value;
        if (name == "reached") counts.reached = value != 0;
    }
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

class AllocationSweep : public ::testing::Test {
protected:
    AllocationSweep() : sandbox_(ProgramUnderTest{KELVO_ALLOCFAIL_PROGRAM, {}}) {
        fs::create_directory(sandbox_.work() / "out");
    }

    ProcessResult runOnce(const Scenario& scenario, const std::string& failing) {
        const OutputNames names = outputNames();
        writeFile(names.certificate, *names.certificateBefore);
        writeFile(names.key, *names.keyBefore);
        fs::remove(report());
        ProcessRequest request = runIn(sandbox_, {"-host", "sweep.example", "-host", "10.0.0.9", "-cert",
                                                  names.certificate.string(), "-key", names.key.string()});
        request.keyboard = scenario.keyboard;
        request.environment = {
            {"KELVO_ALLOCATION_REPORT", report().string()},
            // Suppressions match on the library's frames, which only the
            // slow unwinder finds: the library keeps no frame pointers.
            {"ASAN_OPTIONS", "detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=20"},
            {"LSAN_OPTIONS", "suppressions=" KELVO_SWEEP_SUPPRESSIONS ":print_suppressions=0"}};
        if (!failing.empty()) request.environment["KELVO_FAIL_ALLOCATION"] = failing;
        return runProcess(request);
    }

    // Runs with the given allocation failing; false when that allocation
    // was never reached.
    bool sweepOne(const Scenario& scenario, const std::string& phase, unsigned long n) {
        const std::string failing = phase + ":" + std::to_string(n);
        const ProcessResult run = runOnce(scenario, failing);
        const Counts counts = readCounts(report());
        std::string verdict = judgeFiles(run, outputNames());
        if (verdict.empty() && !leakedSecrets(run, sandbox_.root(), sandbox_.inputs(), caMaterial(), {}).empty())
            verdict = "a secret leaked";
        if (!verdict.empty()) {
            std::string details = run.describe();
            if (details.size() > 6000) details = "..." + details.substr(details.size() - 6000);
            ADD_FAILURE() << "allocation " << failing << ": " << verdict << "\n" << details;
            // A crashed run leaves its temporary files; the next run starts clean.
            for (const fs::path& leftover : leftoverTemporaries((sandbox_.work() / "out"))) fs::remove(leftover);
        }
        ++reachedCodes_[run.exitStatus];
        ++runs_;
        return counts.reached;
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

        std::ostringstream summary;
        summary << "allocations per run: set-up " << least.phase[0] << ", key generation " << least.phase[1] << "-"
                << most.phase[1] << ", after it " << least.phase[2] << "-" << most.phase[2]
                << " and the CA's signature " << least.phase[3] << "-" << most.phase[3] << "; " << runs_
                << " runs; exit statuses reached:";
        for (const auto& [status, count] : reachedCodes_)
            summary << " " << (status == 0 ? 0 : status - 256) << "x" << count;
        std::cout << summary.str() << std::endl;
        RecordProperty("summary", summary.str());
    }

    OutputNames outputNames() const {
        return {sandbox_.work() / kCertificate, sandbox_.work() / kKey, kEarlierCertificate, kEarlierKey, ""};
    }
    fs::path report() const { return sandbox_.root() / "allocations"; }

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

}  // namespace
}  // namespace kelvo::hostile
