// The output pair's promise, tried over sequences of three runs on a model
// file system (tests/support/model_file_system.h states what a crash
// keeps): run 1 fails, crashes, is interrupted or runs out of memory at
// each of its calls in turn; run 2, a new process with new content,
// recovers what run 1 left and is itself failed, crashed, interrupted or
// timed out at each of its calls; either may also meet another run that
// ends and removes its lock file just as this one opened it; run 3 is clean. Each run drives a fresh
// OutputPair as the program does, through its public calls only.
//
// After every run:
//   (a) both names hold a matching pair: the last settled one, or the run's
//       own when it reported success (or an interruption waited for its
//       commit), or when it crashed inside its commit; a mixed pair only
//       after a crash and until the next run has locked; what the names
//       hold when a run's lock() returns is one of the allowed pairs, and
//       from then on the only one;
//   (b) no file in the folders that holds key text gives anything to
//       others, nor to the group unless the old key did; a file of the
//       program's own (neither certificate nor key text) gives nothing to
//       group or others;
//   (c) a run that ended without crashing and got past lock() left nothing
//       beside the layout's files (a removal or listing that the fault
//       refused excuses what it would have removed); one that stopped
//       before added nothing; where the run must stop and touch nothing
//       (files of another user), the disk is exactly as it was;
//   (d) run 3 succeeds and leaves the pair it wrote and nothing else;
//   (e) a run whose only event was another run's lock file going away
//       succeeds;
//   (f) a file beside the pair that is neither one of its names nor one of
//       the program's own is never written, moved, removed or given other
//       access; nor is a file of another user outside the pair's folders,
//       not even when another user swaps a name that a call of the run
//       acts on, once it holds its lock, for a symbolic link to it (that
//       run's sequence ends there);
//   (g) where a journal of the user's own that no run wrote is found (a
//       record made from the record's grammar: other folders, other pair
//       ids, names that are not there), a run either settles it (its lock()
//       succeeds) or stops and leaves the journal and every file as they
//       were.
//
// Between run 1 and run 2 the world may also change: the volume comes back
// under another number (always), the folder is renamed, is reached by a
// second name (a bind mount), or is on a volume mounted read-only for run 2
// (run 2 must then stop and change nothing; the volume is writable again
// for run 3).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <cstdint>
#include <iostream>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/commit_record.h"
#include "output/output_pair.h"
#include "fs/path_names.h"
#include "process/pending_files.h"
#include "tests/support/model_file_system.h"

namespace kelvo {
namespace {

using test::ModelFileSystem;
using Disk = ModelFileSystem::Disk;
using Fault = ModelFileSystem::Fault;
using Attributes = ModelFileSystem::Attributes;

constexpr std::uint32_t kUser = 1000;
constexpr std::uint32_t kOtherUser = 1001;
constexpr char kNone = '-';   // neither name holds a file
constexpr char kMixed = '?';  // the names do not hold one pair
constexpr char kOld = 'A';
constexpr char kRunIds[] = {'B', 'C', 'D'};
constexpr char kForeignOld = 'U';
constexpr char kForeignNew = 'V';
// A file of another user outside every folder of the pair, which a link
// swapped in points to.
constexpr const char* kVictimFolder = "/m/victim";
constexpr const char* kVictim = "/m/victim/secret";

// Each pair's files have lengths of their own, longer and shorter than the
// pair before: a commit cannot rely on old and new content of one size.
std::string filler(char id) { return std::string(static_cast<std::size_t>((id * 7) % 23), '.'); }
std::string certificateText(char id) { return std::string("CERTIFICATE ") + id + filler(id) + "\n"; }
std::string keyText(char id) { return std::string("PRIVATE KEY ") + id + filler(id) + "\n"; }

std::string name(const std::string& folder, const std::string& last) { return path::joinName(folder, last); }

// What one layout gives the runs, and how it is judged.
struct Layout {
    std::string what;
    Disk disk;
    std::string certificate;
    std::string key;          // the name the runs are given
    std::string keyFile;      // the file the key's text is judged in
    bool keyAppends = false;  // a descriptor that appends: the last key written counts
    char before = kNone;
    bool oldKeyGroupRead = false;
    bool touchNothing = false;  // every run must stop and leave the disk as it was
    std::string foreignCertificate, foreignKey;  // a pair another user's dead run left mixed
    std::vector<std::string> folders;
    std::set<std::string> own;  // names of the layout: never leftovers
    // Files beside the pair that are nobody's business of the program's: no
    // run may write, move, remove them or change their access.
    std::map<std::string, std::string> bystanders;
    bool strangeJournal = false;  // a journal no run wrote: judged by (g), not (c) and (d)
};

std::string content(const Disk& disk, const std::string& file) {
    const std::uint64_t node = ModelFileSystem::nodeAt(disk, file);
    return node == 0 ? std::string() : disk.nodes.at(node).content;
}

bool exists(const Disk& disk, const std::string& file) { return ModelFileSystem::nodeAt(disk, file) != 0; }

// What a bystander is: its content, its access, and whether a link took its place.
std::string fingerprint(const Disk& disk, const std::string& file) {
    const std::uint64_t node = ModelFileSystem::nodeAt(disk, file);
    if (node == 0) return "(nothing)";
    const Attributes& attributes = disk.tree.attributes.at(node);
    std::ostringstream text;
    text << std::oct << attributes.mode << std::dec << " " << attributes.owner << ":" << attributes.group << " "
         << (disk.nodes.at(node).linkTo.empty() ? "" : "link to " + disk.nodes.at(node).linkTo + " ")
         << disk.nodes.at(node).content;
    return text.str();
}

// Every layout has the victim of a swapped link: open to everyone's
// writes, so that only the program's not following the link keeps it.
Layout withVictim(Layout layout) {
    ModelFileSystem::addFolder(layout.disk, kVictimFolder, {});
    ModelFileSystem::addFile(layout.disk, kVictim, "another user's secret\n", {0666, kOtherUser, kOtherUser});
    layout.bystanders[kVictim] = fingerprint(layout.disk, kVictim);
    return layout;
}

char idOf(const std::string& text, const std::string& prefix) {
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return kMixed;
    const char id = text[prefix.size()];
    return text == prefix + id + filler(id) + "\n" ? id : kMixed;
}

char pairAt(const Disk& disk, const std::string& certificate, const std::string& keyFile, bool keyAppends) {
    const bool certificateThere = exists(disk, certificate);
    std::string key = content(disk, keyFile);
    bool keyThere = exists(disk, keyFile);
    if (keyAppends) {
        // Whole keys, one after another; the last is the one in use.
        std::string last;
        for (std::size_t at = 0; at < key.size();) {
            std::size_t next = key.find("PRIVATE KEY ", at + 1);
            if (next == std::string::npos) next = key.size();
            last = key.substr(at, next - at);
            if (idOf(last, "PRIVATE KEY ") == kMixed) return kMixed;
            at = next;
        }
        key = last;
        keyThere = !key.empty();
    }
    if (!certificateThere && !keyThere) return kNone;
    if (!certificateThere || !keyThere) return kMixed;
    const char id = idOf(content(disk, certificate), "CERTIFICATE ");
    return id == idOf(key, "PRIVATE KEY ") ? id : kMixed;
}

std::vector<std::string> leftovers(const Layout& layout, const Disk& disk) {
    std::vector<std::string> names;
    for (const std::string& folder : layout.folders) {
        for (const auto& [last, node] : disk.tree.folders.at(folder).entries) {
            const std::string file = name(folder, last);
            if (layout.own.count(file) == 0) names.push_back(file);
        }
    }
    return names;
}

std::string shown(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, 48)) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return text.size() > 48 ? out + "..." : out;
}

std::string describe(const Layout& layout, const Disk& disk) {
    std::ostringstream text;
    for (const std::string& folder : layout.folders) {
        text << "\n      " << folder << ":";
        for (const auto& [last, node] : disk.tree.folders.at(folder).entries) {
            const Attributes& attributes = disk.tree.attributes.at(node);
            text << "\n        " << last << " [" << std::oct << attributes.mode << std::dec << " " << attributes.owner
                 << ":" << attributes.group << "] \"" << shown(disk.nodes.at(node).content) << "\"";
        }
    }
    return text.str();
}

// ---- Layouts

Disk emptyDisk(std::uint32_t user, const std::vector<std::string>& folders,
               const ModelFileSystem::Folder& rules = ModelFileSystem::Folder()) {
    Disk disk;
    disk.user = user;
    disk.userGroup = user;
    for (const std::string& folder : folders) ModelFileSystem::addFolder(disk, folder, rules);
    return disk;
}

void addPair(Disk& disk, const std::string& certificate, const std::string& key, char id, std::uint32_t owner,
             std::uint32_t keyMode = 0600) {
    ModelFileSystem::addFile(disk, certificate, certificateText(id), {0644, owner, owner});
    ModelFileSystem::addFile(disk, key, keyText(id), {keyMode, owner, owner});
}

Layout basicLayout(const char* what, const std::string& certificateFolder, const std::string& keyFolder,
                   bool oldPair) {
    Layout layout;
    layout.what = what;
    layout.folders = {certificateFolder};
    if (keyFolder != certificateFolder) layout.folders.push_back(keyFolder);
    layout.disk = emptyDisk(kUser, layout.folders);
    layout.certificate = name(certificateFolder, "issued.crt");
    layout.key = layout.keyFile = name(keyFolder, "issued_key.pem");
    layout.own = {layout.certificate, layout.key};
    for (const std::string& folder : layout.folders) {
        const std::string bystander = name(folder, "notes.txt");
        ModelFileSystem::addFile(layout.disk, bystander, "someone's notes, " + folder + "\n", {0644, kOtherUser, kOtherUser});
        layout.bystanders[bystander] = fingerprint(layout.disk, bystander);
        layout.own.insert(bystander);
    }
    if (oldPair) {
        addPair(layout.disk, layout.certificate, layout.key, kOld, kUser);
        layout.before = kOld;
    }
    return layout;
}

struct RunResult;
RunResult runOnce(const Disk& disk, const std::string& certificate, const std::string& key, char id, int call,
                  Fault fault);

// A run of another user on its own pair, crashed at the first call after
// which its names hold a mixed pair: what that user's killed run leaves.
Disk afterDeadRunOf(Disk disk, std::uint32_t user, const std::string& certificate, const std::string& key);

// Each layout is built when its test runs: a layout with a dead run of
// another user runs the pair to make it.
struct LayoutEntry {
    const char* what;
    Layout (*build)(const char* what);
};

Layout withOldPair(const char* what) { return basicLayout(what, "/m/out", "/m/out", true); }
Layout withoutPair(const char* what) { return basicLayout(what, "/m/out", "/m/out", false); }
Layout inTwoFolders(const char* what) { return basicLayout(what, "/m/certs", "/m/keys", true); }

Layout certificateInPlace(const char* what) {
    Layout layout = basicLayout(what, "/m/fixed", "/m/keys", true);
    layout.disk.tree.folders.at("/m/fixed").refusesNewFiles = true;
    return layout;
}

Layout keyInPlace(const char* what) {
    Layout layout = basicLayout(what, "/m/certs", "/m/fixed", true);
    layout.disk.tree.folders.at("/m/fixed").refusesNewFiles = true;
    return layout;
}

// -key /dev/fd/5 5>>issued_key.pem, the file made by the shell with umask 022.
Layout keyToDescriptor(const char* what) {
    Layout layout = basicLayout(what, "/m/out", "/m/out", false);
    layout.key = "/dev/fd/5";
    layout.keyAppends = true;
    layout.disk.descriptors[5] = ModelFileSystem::addFile(layout.disk, layout.keyFile, "", {0644, kUser, kUser});
    return layout;
}

Layout withoutHardLinks(const char* what) {
    Layout layout = basicLayout(what, "/m/out", "/m/out", true);
    layout.disk.noHardLinks = true;
    return layout;
}

// The key readable by its group, as a service that reads it needs.
Layout otherUsersPairAsRoot(const char* what) {
    Layout layout = basicLayout(what, "/m/out", "/m/out", false);
    layout.disk.user = layout.disk.userGroup = 0;
    addPair(layout.disk, layout.certificate, layout.key, kOld, kUser, 0640);
    layout.before = kOld;
    layout.oldKeyGroupRead = true;
    return layout;
}

// A shared folder (sticky, of root) where a run of another user died with
// its pair mixed; runner writes a pair of its own there.
Layout withDeadRun(const char* what, std::uint32_t runner, const std::string& stem) {
    Layout layout;
    layout.what = what;
    layout.folders = {"/m/shared"};
    layout.disk = emptyDisk(kUser, layout.folders, ModelFileSystem::Folder{{}, false, true, 0});
    layout.foreignCertificate = "/m/shared/theirs.crt";
    layout.foreignKey = "/m/shared/theirs_key.pem";
    addPair(layout.disk, layout.foreignCertificate, layout.foreignKey, kForeignOld, kUser);
    layout.disk = afterDeadRunOf(layout.disk, kUser, layout.foreignCertificate, layout.foreignKey);
    layout.disk.user = layout.disk.userGroup = runner;
    layout.certificate = name("/m/shared", stem + ".crt");
    layout.key = layout.keyFile = name("/m/shared", stem + "_key.pem");
    addPair(layout.disk, layout.certificate, layout.key, kOld, runner);
    layout.before = kOld;
    layout.own = {layout.certificate, layout.key, layout.foreignCertificate, layout.foreignKey};
    return layout;
}

// Only its owner settles a journal: root stops at another user's too.
Layout deadRunMetByRoot(const char* what) {
    Layout layout = withDeadRun(what, 0, "root");
    layout.touchNothing = true;
    return layout;
}

// A journal of the user's own that names a folder that is not there (a
// record written elsewhere, copied here): nothing can be recognised, so
// every run stops and changes nothing.
Layout journalNamingAMissingFolder(const char* what) {
    Layout layout = basicLayout(what, "/m/out", "/m/out", true);
    CommitRecord record;
    record.state = CommitRecord::State::kCommitted;
    record.pairId = "00112233445566ff";
    record.primaryFolder = "/m/gone";
    record.here = "/m/out";
    for (const char* role : {"crt", "key"}) {
        CommitRecord::Part part;
        part.role = role;
        part.folder = "/m/gone";
        part.last = std::string("elsewhere.") + role;
        part.made = contentOf(role);
        record.parts.push_back(part);
    }
    const std::string journal = name("/m/out", kJournalFileName);
    ModelFileSystem::addFile(layout.disk, journal, formatCommitRecord(record), {0600, kUser, kUser});
    layout.own.insert(journal);
    layout.touchNothing = true;
    return layout;
}

Layout deadRunMetByThirdUser(const char* what) {
    Layout layout = withDeadRun(what, kOtherUser, "third");
    layout.touchNothing = true;
    return layout;
}

// Planted by another user in a shared folder, open to everyone.
Layout plantedLockFile(const char* what) {
    Layout layout = basicLayout(what, "/m/shared", "/m/shared", true);
    layout.disk.tree.folders.at("/m/shared").sticky = true;
    layout.disk.tree.folders.at("/m/shared").owner = 0;
    const std::string planted = name("/m/shared", kLockFileName);
    ModelFileSystem::addFile(layout.disk, planted, "", {0666, kOtherUser, kOtherUser});
    // Only used: the lock is all it gives, and it is not this user's to remove.
    layout.own.insert(planted);
    return layout;
}

const std::vector<LayoutEntry>& layouts() {
    static const std::vector<LayoutEntry> all = {
        {"one folder, old pair", withOldPair},
        {"one folder, no pair yet", withoutPair},
        {"two folders, old pair", inTwoFolders},
        {"key written in place", keyInPlace},
        {"no hard links", withoutHardLinks},
#ifndef _WIN32
        // Under Wine every call costs more: the layouts above tell most.
        {"certificate written in place", certificateInPlace},
        {"key to a descriptor", keyToDescriptor},
        {"a pair of another user, run as root", otherUsersPairAsRoot},
        {"a dead run of another user, run as root", deadRunMetByRoot},
        {"a journal naming a folder that is not there", journalNamingAMissingFolder},
        {"a dead run of another user, run as a third user", deadRunMetByThirdUser},
        {"a lock file of another user open to all", plantedLockFile},
#endif
    };
    return all;
}

// ---- Runs

struct RunResult {
    bool succeeded = false;
    bool crashed = false;
    bool interrupted = false;
    bool outOfMemory = false;
    bool locked = false;         // lock() succeeded
    bool commitCalled = false;
    bool committed = false;      // commit() succeeded
    Disk afterLock;              // the disk when lock() succeeded
    std::vector<std::string> calls;
    std::vector<ModelFileSystem::CrashOutcome> outcomes;  // what a crash may have left; else the disk as left
};

void forgetEveryPendingFile() {
    std::vector<std::string> names;
    visitPendingFiles([](const char* noted, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(noted); },
                      &names);
    InterruptionHold hold;
    for (const std::string& noted : names) forgetPendingFile(noted);
}

// One run, driven as the program drives it; a std::bad_alloc is caught at
// the top, then the pair leaves scope.
RunResult runOnce(const Disk& disk, const std::string& certificate, const std::string& key, char id, int call,
                  Fault fault) {
    RunResult result;
    forgetEveryPendingFile();
    ModelFileSystem files(disk);
    files.faultAt(call, fault, EIO);
    files.swapTarget(kVictim, kOtherUser);
    files.beginRun();
    {
        OutputPair pair(files);
        try {
            result.succeeded = !pair.resolve(certificate, key) && (result.locked = !pair.lock(std::chrono::milliseconds(0)));
            // A process that the model ended (a crash, an interruption)
            // settled nothing, whatever its calls returned after its end;
            // nor did one whose resolve() or lock() met a failed call: it
            // may have left a folder alone.
            if (result.locked && !files.crashed() && !files.interrupted() && !files.faultMet())
                result.afterLock = files.disk();
            // Each step gives no problem when it succeeds.
            result.succeeded = result.succeeded && !pair.prepare(Role::kKey) && !pair.fill(Role::kKey, keyText(id)) &&
                               !pair.prepare(Role::kCertificate) && !pair.fill(Role::kCertificate, certificateText(id)) &&
                               (result.commitCalled = true) && (result.committed = !pair.commit());
        } catch (const std::bad_alloc&) {
            result.outOfMemory = true;
            result.succeeded = false;
        }
        files.allowThrowing(false);
    }
    files.endRun();
    result.crashed = files.crashed();
    result.interrupted = files.interrupted();
    result.locked = result.locked && !result.afterLock.tree.folders.empty();
    result.calls = files.callNames();
    if (result.crashed) {
        result.outcomes = files.crashOutcomes();
    } else {
        result.outcomes.push_back({files.disk(), ""});
    }
    return result;
}

Disk afterDeadRunOf(Disk disk, std::uint32_t user, const std::string& certificate, const std::string& key) {
    disk.user = disk.userGroup = user;
    const RunResult clean = runOnce(disk, certificate, key, kForeignNew, 0, Fault::kNone);
    for (int call = 1; call <= static_cast<int>(clean.calls.size()); ++call) {
        const RunResult dead = runOnce(disk, certificate, key, kForeignNew, call, Fault::kCrashAfter);
        const Disk& left = dead.outcomes.front().disk;  // every operation kept
        if (pairAt(left, certificate, key, false) == kMixed && exists(left, certificate) && exists(left, key))
            return left;
    }
    ADD_FAILURE() << "no call of a run leaves its names mixed when it crashes: the layout needs another dead run";
    return disk;
}

// ---- Judging

const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::kNone: return "clean";
        case Fault::kFail: return "fails (EIO)";
        case Fault::kCrashBefore: return "crash before";
        case Fault::kCrashAfter: return "crash after";
        case Fault::kInterrupt: return "interrupted";
        case Fault::kOutOfMemory: return "std::bad_alloc";
        case Fault::kTimeOut: return "lock busy from";
        case Fault::kLockFileRemoved: return "the other run's lock file removed before";
        case Fault::kSwapForLink: return "another user's link swapped in before";
    }
    return "?";
}

// What the runs of one sequence may leave.
struct Expectation {
    std::set<char> allowed;      // matching pairs the names may hold
    bool mixedAllowed = false;   // a crash left the names; no run has locked since
    char foreignSettled = 0;     // the other user's pair, once a run settled it
};

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_EXPLORER_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVO_EXPLORER_SANITIZED 1
#endif

struct Sampling {
    std::size_t firstStride;
    std::size_t recoveryStride;
    std::size_t start;  // where the sampled points begin
};

Sampling sampling() {
#if defined(KELVO_EXPLORER_SANITIZED)
    Sampling chosen{3, 8, 0};
#elif defined(_WIN32)
    Sampling chosen{1, 5, 0};
#else
    Sampling chosen{1, 1, 0};
#endif
    if (const char* given = std::getenv("KELVO_EXPLORER_START")) {
        chosen.start = static_cast<std::size_t>(std::strtoull(given, nullptr, 10));
    } else if (chosen.firstStride * chosen.recoveryStride > 1) {
        chosen.start = std::random_device()();
    }
    return chosen;
}

// How the world changes between run 1 and run 2.
enum class World { kSame, kRenamed, kSecondName, kReadOnly };

constexpr const char* kRenamedFolder = "/m/renamed";
constexpr const char* kSecondName = "/m/second-name";

std::string moved(const std::string& file, const std::string& from, const std::string& to) {
    if (file == from) return to;
    const path::Split split = path::splitName(file);
    return split.folder == from ? name(to, split.last) : file;
}

// The layout as the runs after the folder's rename see it.
Layout renamedLayout(const Layout& layout, const std::string& from, const std::string& to) {
    Layout renamed = layout;
    for (std::string* file : {&renamed.certificate, &renamed.key, &renamed.keyFile, &renamed.foreignCertificate,
                              &renamed.foreignKey})
        *file = moved(*file, from, to);
    for (std::string& folder : renamed.folders) folder = moved(folder, from, to);
    renamed.own.clear();
    for (const std::string& file : layout.own) renamed.own.insert(moved(file, from, to));
    renamed.bystanders.clear();
    for (const auto& [file, was] : layout.bystanders) renamed.bystanders[moved(file, from, to)] = was;
    return renamed;
}

// The folder that changes: the first that takes files, where a journal
// is. (A folder that takes none keeps no journal to be recognised by: a
// record that names it by a name that is gone stops every run, a row of
// its own below.)
std::string changedFolderOf(const Layout& layout) {
    for (const std::string& folder : layout.folders)
        if (!layout.disk.tree.folders.at(folder).refusesNewFiles) return folder;
    return layout.folders.front();
}

class Explorer {
public:
    explicit Explorer(const Layout& layout, World world = World::kSame)
        : layout_(layout), world_(world), changedFolder_(changedFolderOf(layout)),
          renamed_(renamedLayout(layout, changedFolder_, kRenamedFolder)) {}

    void explore();
    int sequences() const { return sequences_; }
    const std::map<std::string, int>& violations() const { return counts_; }
    const std::vector<std::string>& examples() const { return examples_; }
    const Sampling& sampled() const { return sampling_; }
    // Tries every first-th point of run 1 and every recovery-th of run 2
    // of those it would try.
    void thin(std::size_t first, std::size_t recovery) {
        sampling_.firstStride *= first;
        sampling_.recoveryStride *= recovery;
        if (std::getenv("KELVO_EXPLORER_START") == nullptr) sampling_.start = std::random_device()();
    }

private:
    struct Step {
        Fault fault = Fault::kNone;
        int call = 0;
        std::string callName;
        std::string kept;
    };

    // The layout that judges run index, and the names it is given.
    const Layout& layoutFor(int index) const { return index > 0 && world_ == World::kRenamed ? renamed_ : layout_; }
    std::string given(int index, const std::string& file) const {
        return index > 0 && world_ == World::kSecondName ? moved(file, changedFolder_, kSecondName) : file;
    }
    // The disk as run index finds it.
    Disk changed(int index, Disk disk) const;
    RunResult run(const Disk& disk, int index, int call, Fault fault) const {
        const Layout& layout = layoutFor(index);
        return runOnce(disk, given(index, layout.certificate), given(index, layout.key), kRunIds[index], call, fault);
    }
    // Judges run `index` (0, 1, 2) that left `after`; false when a
    // violation was found (the sequence then stops).
    bool judge(int index, const RunResult& result, const Disk& before, const Disk& after, Expectation& expect);
    void violation(const std::string& invariant, const std::string& what, const Disk& disk);
    std::vector<Step> points(const RunResult& clean, bool recovering) const;
    void continueAfter(int index, const Disk& disk, const Expectation& expect);

    const Layout& layout_;
    World world_;
    std::string changedFolder_;
    Layout renamed_;
    const Layout* judging_ = &layout_;
    std::vector<Step> steps_;  // of the sequence being tried
    int sequences_ = 0;
    int recoveries_ = 0;  // outcomes of run 1 that a run 2 started from
    Sampling sampling_ = sampling();
    std::map<std::string, int> counts_;
    std::vector<std::string> examples_;
    std::set<std::string> shownKinds_;
};

void Explorer::violation(const std::string& invariant, const std::string& what, const Disk& disk) {
    ++counts_[invariant];
    // One example of each kind (the invariant and the faults of the runs),
    // with the whole sequence and the disk.
    std::string kind = invariant + " " + std::to_string(steps_.size()) + faultName(steps_.back().fault);
    for (const char c : steps_.back().callName) kind += std::isxdigit(static_cast<unsigned char>(c)) ? 'x' : c;
    if (!shownKinds_.insert(kind).second || examples_.size() >= 40) return;
    std::ostringstream text;
    static const char* const kWorlds[] = {"", " (the folder renamed after run 1)",
                                          " (the folder reached by a second name after run 1)",
                                          " (the volume read-only for run 2)"};
    text << judging_->what << kWorlds[static_cast<int>(world_)] << ": " << invariant << " " << what;
    for (size_t i = 0; i < steps_.size(); ++i) {
        const Step& step = steps_[i];
        text << "\n    run " << i + 1 << ": " << faultName(step.fault);
        if (step.fault != Fault::kNone) text << " at call " << step.call << " (" << step.callName << ")";
        if (!step.kept.empty()) text << ", " << step.kept;
    }
    text << "\n    disk:" << describe(*judging_, disk);
    examples_.push_back(text.str());
}

bool Explorer::judge(int index, const RunResult& result, const Disk& before, const Disk& after, Expectation& expect) {
    const Layout& layout = layoutFor(index);
    judging_ = &layout;
    const char id = kRunIds[index];
    // (f) Nothing outside the pair's names and the program's own is touched.
    const auto bystandersKept = [&] {
        bool kept = true;
        for (const auto& [bystander, was] : layout.bystanders) {
            if (fingerprint(after, bystander) != was) {
                violation("(f)", bystander + " was written, moved, removed or given other access: " +
                                     fingerprint(after, bystander),
                          after);
                kept = false;
            }
        }
        return kept;
    };
    // A name swapped for another user's link: the names are that user's
    // now; what counts is that nothing of theirs was touched through it.
    if (steps_.back().fault == Fault::kSwapForLink) {
        bystandersKept();
        return false;
    }
    // The same disk but for the run's own lock file, which comes and goes
    // (a crash leaves it, the next run takes and removes it).
    const auto withoutOwnLock = [&](Disk disk) {
        for (const std::string& folder : layout.folders) {
            auto& entries = disk.tree.folders.at(folder).entries;
            const auto lock = entries.find(kLockFileName);
            if (lock != entries.end() && disk.tree.attributes.at(lock->second).owner == disk.user) entries.erase(lock);
        }
        return describe(layout, disk);
    };
    if (world_ == World::kReadOnly && index == 1 && !result.crashed &&
        (result.succeeded || withoutOwnLock(after) != withoutOwnLock(before))) {
        violation("(c)", "a run on a read-only volume did not stop, or changed the disk", after);
        return false;
    }
    // A key written to a descriptor is a stream, delivered last: what it
    // delivered cannot be taken back, and a crash before it delivers
    // leaves the certificate alone. The names' pair is the certificate's
    // then; a run that reports success has delivered its key all the same.
    const auto pairIn = [&](const Disk& disk) {
        if (!layout.keyAppends) return pairAt(disk, layout.certificate, layout.keyFile, false);
        return exists(disk, layout.certificate) ? idOf(content(disk, layout.certificate), "CERTIFICATE ") : kNone;
    };
    const auto listed = [](const std::set<char>& ids) { return std::string(ids.begin(), ids.end()); };
    bool good = true;

    // (a) What the names hold when the run has locked, and when it ends.
    if (result.locked && !layout.touchNothing) {
        const char settled = pairIn(result.afterLock);
        if (expect.allowed.count(settled) == 0) {
            violation("(a)", std::string("when lock() returned, the names held '") + settled + "', allowed '" +
                                 listed(expect.allowed) + "'",
                      result.afterLock);
            good = false;
        }
        expect.allowed = {settled};
        expect.mixedAllowed = false;
        if (!layout.foreignCertificate.empty()) {
            const char theirs = pairAt(result.afterLock, layout.foreignCertificate, layout.foreignKey, false);
            if ((theirs != kForeignOld && theirs != kForeignNew) ||
                (expect.foreignSettled != 0 && theirs != expect.foreignSettled)) {
                violation("(a)", std::string("the other user's pair: when lock() returned, its names held '") + theirs + "'",
                          result.afterLock);
                good = false;
            }
            expect.foreignSettled = theirs;
        }
    }
    const char pair = pairIn(after);
    if (result.crashed) {
        if (result.commitCalled) expect.allowed.insert(id);
        expect.mixedAllowed = true;
        if (pair != kMixed && expect.allowed.count(pair) == 0) {
            violation("(a)", std::string("after a crash the names held '") + pair + "', allowed '" + listed(expect.allowed) + "'", after);
            good = false;
        }
    } else if (result.committed) {
        if (pair != id || pairAt(after, layout.certificate, layout.keyFile, layout.keyAppends) != id) {
            violation("(a)", std::string("a run whose commit succeeded left '") + pair + "' at the names", after);
            good = false;
        }
        expect.allowed = {id};
    } else if (!(pair == kMixed && expect.mixedAllowed) && expect.allowed.count(pair) == 0) {
        violation("(a)", std::string("a run that reported failure left '") + pair + "' at the names, allowed '" +
                             listed(expect.allowed) + "'",
                  after);
        good = false;
    }
    if (!layout.foreignCertificate.empty() && expect.foreignSettled != 0 && !layout.touchNothing) {
        const char theirs = pairAt(after, layout.foreignCertificate, layout.foreignKey, false);
        if (theirs != expect.foreignSettled) {
            violation("(a)", std::string("the other user's pair changed after it was settled: '") + theirs + "'", after);
            good = false;
        }
    }

    // (b) Access to key text, and to the program's own files.
    for (const std::string& folder : layout.folders) {
        for (const auto& [last, node] : after.tree.folders.at(folder).entries) {
            const std::string& text = after.nodes.at(node).content;
            const std::uint32_t mode = after.tree.attributes.at(node).mode;
            const bool holdsKey = text.find("PRIVATE KEY") != std::string::npos;
            const bool program = !holdsKey && !text.empty() && text.rfind("CERTIFICATE ", 0) != 0 &&
                                 layout.own.count(name(folder, last)) == 0;
            const std::uint32_t groupAllowed = holdsKey && layout.oldKeyGroupRead ? 040 : 0;
            if ((holdsKey || program) && (mode & 077 & ~groupAllowed) != 0) {
                std::ostringstream what;
                what << name(folder, last) << " holds " << (holdsKey ? "key text" : "the program's own data")
                     << " with mode " << std::oct << mode;
                violation("(b)", what.str(), after);
                good = false;
            }
        }
    }

    // (c) What is left beside the layout's files.
    if (!result.crashed) {
        const Step& step = steps_.back();
        if (layout.touchNothing) {
            // Nothing but the run's own lock file may change.
            if (withoutOwnLock(after) != withoutOwnLock(before) || result.succeeded) {
                violation("(c)", "a run that must stop and touch nothing (files of another user) changed the disk", after);
                good = false;
            }
        } else if (layout.strangeJournal) {
            // (g) A run that stopped at it (its lock() failed, and no fault
            // was met) left everything as it was.
            if (!result.locked && steps_.back().fault == Fault::kNone &&
                withoutOwnLock(after) != withoutOwnLock(before)) {
                violation("(g)", "a run that stopped at a journal no run wrote changed the disk", after);
                good = false;
            }
        } else {
            const std::vector<std::string> earlier = leftovers(layout, before);
            for (const std::string& left : leftovers(layout, after)) {
                // A removal that failed leaves what a journal still names
                // for the next run to remove: the journal, and the files
                // beside it that the run had not come to.
                const bool removalFailed = (step.fault == Fault::kFail || step.fault == Fault::kOutOfMemory) &&
                                           step.callName.rfind("remove ", 0) == 0;
                const bool journalKept = exists(after, name(path::splitName(left).folder, kJournalFileName));
                const bool excused =
                    (removalFailed && (step.callName == "remove " + path::splitName(left).last || journalKept)) ||
                    (step.fault == Fault::kFail &&
                     (step.callName == "listFolder " + path::splitName(left).folder &&
                      std::find(earlier.begin(), earlier.end(), left) != earlier.end()));
                const bool wasThere = std::find(earlier.begin(), earlier.end(), left) != earlier.end();
                // A lock another process holds is that process's file: its
                // holder removes it.
                const bool holders = step.fault == Fault::kTimeOut && path::splitName(left).last == kLockFileName &&
                                     content(after, left).empty();
                if (excused || holders || (!result.locked && wasThere)) continue;
                violation("(c)",
                          (result.locked ? "a run that settled and ended left " : "a run that stopped before settling added ") +
                              left,
                          after);
                good = false;
            }
        }
    }

    if (!bystandersKept()) good = false;

    // (d) The clean run at the end.
    // After a rename, a run given only the renamed folder (the other name
    // failed) may settle that folder's part of a commit that did not reach
    // its commit point, as it must; the other folder's journal then names
    // the folder by the old name and nothing under the new name answers to
    // it: every later run stops there and changes nothing, until the folder
    // has its name back.
    const auto strandedByRename = [&] {
        if (world_ != World::kRenamed || result.succeeded || withoutOwnLock(after) != withoutOwnLock(before) ||
            exists(after, name(kRenamedFolder, kJournalFileName)))
            return false;
        std::string hex;
        for (const unsigned char c : changedFolder_) {
            static const char kHex[] = "0123456789abcdef";
            hex += kHex[c >> 4];
            hex += kHex[c & 0xf];
        }
        for (const std::string& folder : layout.folders)
            if (content(after, name(folder, kJournalFileName)).find(hex) != std::string::npos) return true;
        return false;
    };
    if (index == 2 && !layout.touchNothing && !layout.strangeJournal && !strandedByRename()) {
        if (!result.succeeded || pair != id || !leftovers(layout, after).empty()) {
            violation("(d)", std::string("the clean last run ") + (result.succeeded ? "succeeded" : "failed") +
                                 " and left '" + pair + "' and " + std::to_string(leftovers(layout, after).size()) +
                                 " other files",
                      after);
            good = false;
        }
    }

    // (e) Another run that ends while this one opens the folder's lock
    // file is no failure: this run takes the lock then.
    if (steps_.back().fault == Fault::kLockFileRemoved && !layout.touchNothing && !layout.strangeJournal &&
        !(world_ == World::kReadOnly && index == 1) && !result.succeeded) {
        violation("(e)", "a run failed because the run before it removed its lock file as it ended", after);
        good = false;
    }
    return good;
}

// Every call of the run, with every fault. A crash before a call leaves
// what a crash after the call before it leaves (nothing happens between
// calls that a disk keeps), so crashes are tried after each call. In the
// optimized Linux build every point of both runs is tried: the whole
// product takes a few minutes. Where every call costs several times more
// (under Wine, or with the sanitizers) the explorer samples: run 1 tries
// every firstStride-th point and run 2 every recoveryStride-th, starting at
// points that a random start chooses and that move on with each outcome, so that
// together they still reach every point. The start is printed; the variable
// KELVO_EXPLORER_START gives it again.

std::vector<Explorer::Step> Explorer::points(const RunResult& clean, bool recovering) const {
    std::vector<Step> all;
    const std::vector<Fault> faults = recovering
                                          ? std::vector<Fault>{Fault::kFail, Fault::kCrashAfter, Fault::kInterrupt, Fault::kTimeOut,
                                                               Fault::kLockFileRemoved}
                                          : std::vector<Fault>{Fault::kFail, Fault::kCrashAfter, Fault::kInterrupt, Fault::kOutOfMemory,
                                                               Fault::kLockFileRemoved};
    // The calls that act on a name another user could swap for a link.
    static const char* const kNamedCalls[] = {"status ", "readLink ", "createNew ", "openForWriting ",
                                              "openRegularForWriting ", "openForReading ", "rename ",
                                              "link ", "remove ", "openLockFile "};
    const int firstLock = static_cast<int>(std::find(clean.calls.begin(), clean.calls.end(), "tryLock") - clean.calls.begin()) + 1;
    for (int call = 1; call <= static_cast<int>(clean.calls.size()); ++call) {
        const std::string& callName = clean.calls[call - 1];
        for (const Fault fault : faults) {
            // A lock found busy only matters at a call that takes a lock.
            if (fault == Fault::kTimeOut && callName != "tryLock") continue;
            // Another run ending (its lock file removed) matters between
            // this run's open of that file and its lock on it. (Where the
            // run must touch nothing, that removal alone would change the disk.)
            if (fault == Fault::kLockFileRemoved &&
                (layout_.touchNothing || call == 1 || clean.calls[call - 2].rfind("openLockFile ", 0) != 0))
                continue;
            all.push_back({fault, call, callName, {}});
        }
        // From the lock on: a link at an output name when the run starts is
        // the user's to name, and followed.
        for (const char* named : kNamedCalls)
            if (call > firstLock && callName.rfind(named, 0) == 0)
                all.push_back({Fault::kSwapForLink, call, callName, {}});
    }
    return all;
}

// Runs index and the runs after it from disk.
void Explorer::continueAfter(int index, const Disk& before, const Expectation& expect) {
    // Between two runs the volume may be attached again under another
    // number (a USB disk, a loop device, exFAT mounted again): every
    // identity a run could have kept changes.
    const Disk disk = changed(index, before);
    const RunResult clean = run(disk, index, 0, Fault::kNone);
    std::vector<Step> tried = {{Fault::kNone, 0, {}, {}}};
    if (index < 2) {
        const std::vector<Step> all = points(clean, index == 1);
        const std::size_t stride = index == 1 ? sampling_.recoveryStride : sampling_.firstStride;
        const std::size_t first = (sampling_.start + (index == 1 ? static_cast<std::size_t>(recoveries_++) : 0)) % stride;
        for (std::size_t i = first; i < all.size(); i += stride) tried.push_back(all[i]);
    }
    for (const Step& step : tried) {
        const RunResult result = step.fault == Fault::kNone ? clean : run(disk, index, step.call, step.fault);
        for (const ModelFileSystem::CrashOutcome& outcome : result.outcomes) {
            Step taken = step;
            if (!result.calls.empty() && step.call > 0 && step.call <= static_cast<int>(result.calls.size()))
                taken.callName = result.calls[step.call - 1];
            taken.kept = outcome.kept;
            steps_.push_back(taken);
            Expectation next = expect;
            if (!judge(index, result, disk, outcome.disk, next)) {
                ++sequences_;
            } else if (index < 2) {
                continueAfter(index + 1, outcome.disk, next);
            } else {
                ++sequences_;
            }
            steps_.pop_back();
        }
    }
}

Disk Explorer::changed(int index, Disk disk) const {
    if (index == 0) return disk;
    ++disk.volume;
    auto& folders = disk.tree.folders;
    switch (world_) {
        case World::kSame: break;
        case World::kRenamed:
            if (index == 1) {
                folders[kRenamedFolder] = folders.at(changedFolder_);
                folders.erase(changedFolder_);
            }
            break;
        case World::kSecondName: disk.secondNames[kSecondName] = changedFolder_; break;
        case World::kReadOnly:
            for (const std::string& folder : layout_.folders) folders.at(folder).readOnly = index == 1;
            break;
    }
    return disk;
}

void Explorer::explore() {
    Expectation start;
    start.allowed = {layout_.before};
    continueAfter(0, layout_.disk, start);
}

// Explores one layout and reports every kind of violation with an example.
void exploreAndReport(const Layout& layout, World world, std::size_t thinning = 1) {
    const auto started = std::chrono::steady_clock::now();
    Explorer explorer(layout, world);
    if (thinning > 1) explorer.thin(1, thinning);
    explorer.explore();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() / 1000.0;
    std::cout << "[ explorer ] " << layout.what << ": " << explorer.sequences() << " sequences in " << seconds << " s";
    const Sampling& sampled = explorer.sampled();
    if (sampled.firstStride * sampled.recoveryStride > 1)
        std::cout << " (every " << sampled.firstStride << ". point of run 1 and " << sampled.recoveryStride
                  << ". of run 2; KELVO_EXPLORER_START=" << sampled.start << " repeats them)";
    std::cout << "\n";
    ::testing::Test::RecordProperty("sequences", explorer.sequences());
    for (const auto& [invariant, count] : explorer.violations())
        ADD_FAILURE() << invariant << " violated " << count << " times";
    for (const std::string& example : explorer.examples()) ADD_FAILURE() << example;
}

class OutputPairExplorer : public ::testing::TestWithParam<int> {};

TEST_P(OutputPairExplorer, EverySequenceOfThreeRunsKeepsThePairWholeAndLeavesNothing) {
    const LayoutEntry& entry = layouts().at(static_cast<size_t>(GetParam()));
    const Layout layout = withVictim(entry.build(entry.what));
    SCOPED_TRACE(layout.what);
    exploreAndReport(layout, World::kSame);
}

// The folder renamed, reached by a second name, or read-only between run 1
// and run 2, for the layouts where a folder's name or its writes matter.
struct ChangedWorld {
    World world;
    LayoutEntry layout;
};

const std::vector<ChangedWorld>& changedWorlds() {
    static const std::vector<ChangedWorld> all = [] {
        std::vector<ChangedWorld> worlds;
        // Under Wine every call costs more: two folders tell most.
        const LayoutEntry chosen[] = {
            {"two folders, old pair", inTwoFolders},
#ifndef _WIN32
            {"one folder, old pair", withOldPair},
            {"key written in place", keyInPlace},
            {"certificate written in place", certificateInPlace},
#endif
        };
        for (const World world : {World::kRenamed, World::kSecondName, World::kReadOnly}) {
#ifdef _WIN32
            // A second name is the model's alone (no call of the program's
            // differs): the Linux run shows it.
            if (world == World::kSecondName) continue;
#endif
            for (const LayoutEntry& layout : chosen) worlds.push_back({world, layout});
        }
        return worlds;
    }();
    return all;
}

class OutputPairChangedWorld : public ::testing::TestWithParam<int> {};

TEST_P(OutputPairChangedWorld, EverySequenceKeepsItsPromiseWhenTheFolderChangesBetweenRuns) {
    const ChangedWorld& entry = changedWorlds().at(static_cast<size_t>(GetParam()));
    const Layout layout = withVictim(entry.layout.build(entry.layout.what));
    SCOPED_TRACE(layout.what);
    exploreAndReport(layout, entry.world);
}

// Journals that no run wrote, made from the record's grammar: each field
// drawn from values a run would write, values of another pair, folders
// that are not there and names that do not exist.
CommitRecord strangeRecord(std::mt19937& draw, const Layout& layout) {
    const auto pick = [&](const std::vector<std::string>& values) {
        return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(draw)];
    };
    const std::string folder = layout.folders.front();
    const std::vector<std::string> folders = {folder, layout.folders.back(), "/m/gone", "/m/victim"};
    CommitRecord record;
    record.state = draw() % 2 == 0 ? CommitRecord::State::kStaged : CommitRecord::State::kCommitted;
    record.pairId = pick({"00112233445566ff", "fedcba9876543210", "0123456789abcdef"});
    record.primaryFolder = pick(folders);
    record.here = pick({folder, "/m/gone", "/m/elsewhere"});
    const std::vector<std::string> contents = {"", certificateText(kOld), keyText(kOld), certificateText('X'),
                                               "another user's secret\n"};
    const int parts = 1 + static_cast<int>(draw() % 2);
    for (int i = 0; i < parts; ++i) {
        CommitRecord::Part part;
        part.role = i == 0 ? "crt" : "key";
        part.folder = pick(folders);
        part.last = pick({path::splitName(layout.certificate).last, path::splitName(layout.key).last, "secret",
                          "not-there.pem", "notes.txt"});
        part.renamed = draw() % 3 != 0;
        const std::string old = pick(contents);
        const std::string made = pick(contents);
        if (!old.empty()) part.old = contentOf(old);
        part.made = contentOf(made);
        if (!part.renamed) {
            part.oldContent = old;
            part.newContent = made;
        }
        record.parts.push_back(part);
    }
    return record;
}

TEST(OutputPairStrangeJournals, OnlyItsOwnersRunActsOnAJournalAndOnlyOnWhatItRecognises) {
    std::mt19937 draw(20261218);
#ifdef _WIN32
    constexpr int kRecords = 4;
#else
    constexpr int kRecords = 10;
#endif
    for (int i = 0; i < kRecords; ++i) {
        for (const bool another : {false, true}) {
            Layout layout = withVictim(basicLayout(another ? "a journal of another user no run wrote"
                                                           : "a journal of the user's own no run wrote",
                                                   "/m/out", "/m/out", true));
            if (another) {
                // Another user could write it only in a folder open to all.
                layout.disk.tree.folders.at("/m/out").sticky = true;
                layout.touchNothing = true;
            } else {
                layout.strangeJournal = true;
            }
            const CommitRecord record = strangeRecord(draw, layout);
            const std::string journal = name("/m/out", kJournalFileName);
            const std::uint32_t owner = another ? kOtherUser : kUser;
            ModelFileSystem::addFile(layout.disk, journal, formatCommitRecord(record), {0600, owner, owner});
            layout.own.insert(journal);
            SCOPED_TRACE(formatCommitRecord(record));
            // Each record is one more layout: run 2 is sampled.
            exploreAndReport(layout, World::kSame, 8);
        }
    }
}

// A commit cut short past its commit point, before it wrote its
// certificate in place (in a folder that takes no new files; its key was
// staged elsewhere); then another pair that shares that certificate is
// written whole. Settling the first commit's journal later must leave the
// later pair's certificate alone, not put the first commit's old bytes
// over it.
TEST(OutputPairSettlement, LeavesAFileThatALaterPairWroteSince) {
    const Layout layout = certificateInPlace("a later pair");
    Disk disk = layout.disk;
    ModelFileSystem::addFolder(disk, "/m/later", {});
    const std::string laterKey = "/m/later/issued_key.pem";

    const RunResult clean = runOnce(disk, layout.certificate, layout.key, 'B', 0, Fault::kNone);
    const auto write = std::find(clean.calls.begin(), clean.calls.end(), "openRegularForWriting issued.crt");
    ASSERT_NE(write, clean.calls.end()) << "the certificate is not written in place";
    const int call = static_cast<int>(write - clean.calls.begin()) + 1;
    const Disk dead = runOnce(disk, layout.certificate, layout.key, 'B', call, Fault::kCrashBefore).outcomes.front().disk;
    ASSERT_TRUE(exists(dead, name("/m/keys", kJournalFileName)));

    const RunResult later = runOnce(dead, layout.certificate, laterKey, 'C', 0, Fault::kNone);
    ASSERT_TRUE(later.succeeded);
    const Disk& written = later.outcomes.front().disk;
    ASSERT_EQ(pairAt(written, layout.certificate, laterKey, false), 'C');

    const RunResult settling = runOnce(written, "/m/keys/d.crt", "/m/keys/d_key.pem", 'D', 0, Fault::kNone);
    EXPECT_TRUE(settling.succeeded);
    const Disk& end = settling.outcomes.front().disk;
    EXPECT_EQ(pairAt(end, layout.certificate, laterKey, false), 'C') << describe(layout, end);
    EXPECT_EQ(content(end, layout.key), keyText('B')) << "the first commit's key stays as its commit left it";
    EXPECT_FALSE(exists(end, name("/m/keys", kJournalFileName)));
}

// A commit cut short past its commit point, before it wrote its
// certificate in place in a folder that takes no new files; that folder is
// then renamed. Nothing tells which folder the record's name meant: every
// run stops and names the journal, and changes nothing, until the folder
// is back under its name; then a run settles the commit.
TEST(OutputPairSettlement, StopsWhileAFolderWrittenInPlaceIsGoneAndSettlesWhenItIsBack) {
    const Layout layout = certificateInPlace("an in-place folder renamed");
    const RunResult clean = runOnce(layout.disk, layout.certificate, layout.key, 'B', 0, Fault::kNone);
    const auto write = std::find(clean.calls.begin(), clean.calls.end(), "openRegularForWriting issued.crt");
    ASSERT_NE(write, clean.calls.end()) << "the certificate is not written in place";
    const int call = static_cast<int>(write - clean.calls.begin()) + 1;
    Disk dead = runOnce(layout.disk, layout.certificate, layout.key, 'B', call, Fault::kCrashBefore).outcomes.front().disk;
    ASSERT_EQ(content(dead, layout.key), keyText('B'));
    ASSERT_EQ(content(dead, layout.certificate), certificateText(kOld));

    Disk renamed = dead;
    renamed.tree.folders["/m/moved"] = renamed.tree.folders.at("/m/fixed");
    renamed.tree.folders.erase("/m/fixed");
    for (int run = 0; run < 2; ++run) {
        const RunResult stopped = runOnce(renamed, "/m/moved/issued.crt", layout.key, 'C', 0, Fault::kNone);
        EXPECT_FALSE(stopped.locked);
        EXPECT_FALSE(stopped.succeeded);
        const Disk& after = stopped.outcomes.front().disk;
        EXPECT_EQ(content(after, "/m/moved/issued.crt"), certificateText(kOld));
        EXPECT_EQ(content(after, layout.key), keyText('B'));
        EXPECT_TRUE(exists(after, name("/m/keys", kJournalFileName)));
        renamed = after;
    }

    renamed.tree.folders["/m/fixed"] = renamed.tree.folders.at("/m/moved");
    renamed.tree.folders.erase("/m/moved");
    const RunResult settling = runOnce(renamed, "/m/keys/d.crt", "/m/keys/d_key.pem", 'D', 0, Fault::kNone);
    EXPECT_TRUE(settling.succeeded);
    const Disk& end = settling.outcomes.front().disk;
    EXPECT_EQ(pairAt(end, layout.certificate, layout.key, false), 'B') << describe(layout, end);
    EXPECT_FALSE(exists(end, name("/m/keys", kJournalFileName)));
}

std::string layoutName(const ::testing::TestParamInfo<int>& info) {
    std::string text;
    for (const char c : std::string(layouts().at(static_cast<size_t>(info.param)).what)) text += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return text;
}

INSTANTIATE_TEST_SUITE_P(Layouts, OutputPairExplorer, ::testing::Range(0, static_cast<int>(layouts().size())),
                         layoutName);

std::string changedWorldName(const ::testing::TestParamInfo<int>& info) {
    static const char* const kWorlds[] = {"same", "renamed", "second_name", "read_only"};
    const ChangedWorld& entry = changedWorlds().at(static_cast<size_t>(info.param));
    std::string text = std::string(kWorlds[static_cast<int>(entry.world)]) + "__";
    for (const char c : std::string(entry.layout.what)) text += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return text;
}

INSTANTIATE_TEST_SUITE_P(Worlds, OutputPairChangedWorld,
                         ::testing::Range(0, static_cast<int>(changedWorlds().size())), changedWorldName);

}  // namespace
}  // namespace kelvo
