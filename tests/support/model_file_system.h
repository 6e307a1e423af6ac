// A file system held in memory, for tests that try the output pair over
// many sequences of runs: folders, names, files (content, the content a
// crash keeps, mode, owner, group, link count), devices and descriptors as
// streams that keep what was written to them, and the rules a user meets
// (a folder that takes no new files, a sticky folder, no hard links, files
// of other users, a run as root), symbolic links, a folder reached by a
// second name (a bind mount) and a volume mounted read-only. Every call is
// counted and named; at a chosen call the run meets a fault: the call fails
// with an error, the machine crashes before or after it, the process is
// interrupted, the call throws std::bad_alloc, from then on every lock is
// held by another process (the run's wait times out), or just before the
// call another user swaps the name it acts on for a symbolic link to a file
// of theirs.
//
// Crash model (ext4 in its default ordered mode, as the crash-consistency
// literature states it, e.g. Pillai et al., "All File Systems Are Not
// Created Equal", OSDI 2014):
//   - Metadata operations (create, link, rename, remove, a change of mode or
//     owner) reach the disk in the order they were made: a crash keeps a
//     prefix of those not yet durable.
//   - flush(file) makes that file's data durable, and every metadata
//     operation made before it (the journal commits as one).
//   - flushFolder(folder) makes every earlier metadata operation durable.
//   - Data not flushed may be lost: a file then reads as its last flushed
//     content, or empty when it never had any. The system writes dirty data
//     back whenever it likes, so the content a file held at the crash may
//     also be there (whole: the model does not cut a write short).
//   - startFlush(file) may or may not have written the data it saw when it
//     was called; a started flush that is not waited for orders nothing.
//   - Bytes written to a stream (device, pipe, a descriptor's file) have
//     left the process and stay.
//   - The disk is durable when a run starts (the file system's periodic
//     commit ran between runs).
// What a crash is explored with (crashOutcomes): metadata prefixes of none,
// all, and one length in between (the middle of those not yet durable);
// each with the files whose content is not durable (written since their
// last flush, or with a started flush) all keeping their new content, none
// keeping it, and each one alone not keeping it while the others do.
// Identical disks are counted once. The last of these is what tells a
// commit that relies on the order of its flushes.
//
// Interruption: the process's handler removes every file noted pending
// (process/pending_files.h) and ends the process. One that arrives inside
// an InterruptionHold waits for the hold's end. The model removes the noted
// names from the model disk at the first moment no hold is active (or at
// the end of the run), and from then on the run's calls change nothing.
//
// A crash or an interruption ends the model process: every later call
// fails with EIO and touches nothing, so error paths and destructors of the
// run cannot change what the fault left.
//
// Names are split with the platform's own rules (fs/path_names.h).
// Removing or replacing an open file follows POSIX (the name goes at once)
// on every platform. Each open file is keyed by a real handle of the null
// device, since fs::File closes its handle with the real platform call.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/file_system.h"

namespace kelvo::test {

class ModelFileSystem final : public kelvo::fs::FileSystem {
public:
    // kLockFileRemoved: just before the call, the other run that held a
    // folder's lock ends and removes its lock file (every lock file goes).
    // kSwapForLink: just before the call, the name it acts on (the first,
    // for a rename or a link) becomes a symbolic link to swapTarget().
    enum class Fault {
        kNone,
        kFail,
        kCrashBefore,
        kCrashAfter,
        kInterrupt,
        kOutOfMemory,
        kTimeOut,
        kLockFileRemoved,
        kSwapForLink
    };

    struct Attributes {
        std::uint32_t mode = 0644;
        std::uint32_t owner = 0;
        std::uint32_t group = 0;
        friend bool operator==(const Attributes& a, const Attributes& b) {
            return a.mode == b.mode && a.owner == b.owner && a.group == b.group;
        }
    };
    struct Folder {
        std::map<std::string, std::uint64_t> entries;  // last name -> node
        bool refusesNewFiles = false;  // the user may not create, rename or remove names here
        bool sticky = false;
        std::uint32_t owner = 0;
        bool readOnly = false;  // on a volume mounted read-only: every change fails with EROFS
    };
    struct Node {
        bool stream = false;  // a device or FIFO: writes are kept in content, never lost
        std::string content;
        std::string linkTo;  // a symbolic link: the name it points to
    };
    // Names and attributes: what metadata operations change.
    struct Tree {
        std::map<std::string, Folder> folders;
        std::map<std::uint64_t, Attributes> attributes;
    };
    // The whole disk, as a value: tests keep, compare and branch from it.
    struct Disk {
        Tree tree;
        std::map<std::uint64_t, Node> nodes;
        std::map<int, std::uint64_t> descriptors;  // the process's open descriptors (appending)
        std::uint64_t nextNode = 1;
        // The volume's number in every file's identity: a volume attached
        // again may come back under another one.
        std::uint64_t volume = 1;
        std::uint32_t user = 1000;
        std::uint32_t userGroup = 1000;
        bool noHardLinks = false;
        // Second names of folders (bind mounts): the name -> the folder.
        // The system gives a bind mount's name as its absolute name.
        std::map<std::string, std::string> secondNames;
    };

    explicit ModelFileSystem(Disk disk);
    ~ModelFileSystem() override;
    ModelFileSystem(const ModelFileSystem&) = delete;
    ModelFileSystem& operator=(const ModelFileSystem&) = delete;

    // Building a disk.
    static void addFolder(Disk& disk, const std::string& folder, Folder rules);
    static std::uint64_t addFile(Disk& disk, const std::string& name, const std::string& content,
                                 Attributes attributes);
    static std::uint64_t addLink(Disk& disk, const std::string& name, const std::string& target,
                                 Attributes attributes);
    // The node at name, 0 when there is none.
    static std::uint64_t nodeAt(const Disk& disk, const std::string& name);

    // The call with this number (from 1) meets the fault; kTimeOut makes
    // every lock busy from that call on.
    void faultAt(int call, Fault fault, int error = EIO);
    // The file a kSwapForLink link points to.
    void swapTarget(const std::string& target, std::uint32_t owner) {
        swapTarget_ = target;
        swapOwner_ = owner;
    }
    // Marks the start of the calls where kOutOfMemory may throw: a call
    // made while the pair leaves scope never throws (a destructor cannot).
    void allowThrowing(bool allowed) { throwingAllowed_ = allowed; }
    // Starts watching the interruption holds; ends the process model at the
    // end of the run (an interruption still waiting fires then).
    void beginRun();
    void endRun();

    int calls() const { return static_cast<int>(callNames_.size()); }
    const std::vector<std::string>& callNames() const { return callNames_; }
    bool crashed() const { return crashed_; }
    bool interrupted() const { return interrupted_; }
    bool faultMet() const { return faultMet_; }
    // The live disk, as the run left it (after a crash: as if every pending
    // operation had reached the disk; see crashOutcomes).
    const Disk& disk() const { return live_; }

    // The disks a crash may have left, with what each kept.
    struct CrashOutcome {
        Disk disk;
        std::string kept;
    };
    std::vector<CrashOutcome> crashOutcomes() const;

    bool status(const std::string& name, kelvo::fs::FileStatus& status) override;
    bool statusOf(const kelvo::fs::File& file, kelvo::fs::FileStatus& status) override;
    bool readLink(const std::string& name, std::string& target) override;
    bool absoluteName(const std::string& folder, std::string& absolute) override;
    bool holdFolder(const std::string& folder, const std::string& absolute,
                    const kelvo::fs::FileIdentity& identity) override;
    void releaseFolder(const std::string&) override {}
    bool createNew(const std::string& name, kelvo::fs::Access access, kelvo::fs::File& file) override;
    bool openForWriting(const std::string& name, kelvo::fs::File& file) override;
    bool openRegularForWriting(const std::string& name, kelvo::fs::File& file) override;
    bool openForReading(const std::string& name, kelvo::fs::File& file) override;
    bool duplicate(int descriptor, kelvo::fs::File& file) override;
    bool read(const kelvo::fs::File& file, std::string& content, std::size_t limit) override;
    bool write(const kelvo::fs::File& file, const void* data, std::size_t size) override;
    bool truncate(const kelvo::fs::File& file) override;
    void startFlush(const kelvo::fs::File& file) override;
    bool flush(const kelvo::fs::File& file) override;
    bool flushFolder(const std::string& folder) override;
    bool copyAccess(const kelvo::fs::File& file, kelvo::fs::Access access, const std::string& replacedName,
                    const GivenAccess& given) override;
    bool makeOwnerOnly(const kelvo::fs::File& file) override;
    bool rename(const std::string& from, const std::string& to) override;
    bool link(const std::string& existing, const std::string& newName) override;
    bool remove(const std::string& name) override;
    bool openLockFile(const std::string& name, kelvo::fs::File& file) override;
    bool tryLock(const kelvo::fs::File& file) override;
    bool listFolder(const std::string& folder, std::vector<std::string>& names) override;
    bool runsAsAdministrator() override { return live_.user == 0; }
    std::string describeOwner(const kelvo::fs::FileStatus& status) override {
        return "user " + std::to_string(status.owner);
    }
    bool sameEntryName(const std::string& first, const std::string& second) override { return first == second; }
    bool keepsAccessLists(const std::string&, bool& keeps) override {
        keeps = true;
        return true;
    }

private:
    struct Operation {
        enum Kind { kCreate, kLink, kRename, kRemove, kAttributes } kind;
        std::string folder, last, toFolder, toLast;
        std::uint64_t node = 0;
        Attributes attributes;
    };
    struct OpenFile {
        std::uint64_t node = 0;
        bool writable = false;
        bool appending = false;
        std::size_t position = 0;
    };

    // subject: the name the call acts on, where it has one.
    template <typename Call>
    bool step(std::string name, Call&& call, const std::string& subject = std::string());
    void swapForLink(const std::string& subject);
    std::string realFolder(const std::string& folder) const;
    // The node a symbolic link points to, 0 when it dangles.
    std::uint64_t followed(std::uint64_t link) const;
    void crash();
    void removeLockFiles();
    void interrupt();
    static void holdChanged(bool held, void* context);

    // The folder must exist; node is 0 where nothing has the name (findFile:
    // false with ENOENT).
    bool find(const std::string& name, std::string& folder, std::string& last, std::uint64_t& node) const;
    bool findFile(const std::string& name, std::string& folder, std::string& last, std::uint64_t& node) const;
    bool mayChangeNames(const std::string& folder) const;
    bool mayUnlink(const std::string& folder, std::uint64_t node) const;
    bool permits(std::uint64_t node, std::uint32_t ownerBit) const;
    void apply(const Operation& operation);
    static void applyTo(Tree& tree, const Operation& operation);
    void makeDurable();
    kelvo::fs::FileStatus statusOfNode(std::uint64_t node) const;
    bool open(std::uint64_t node, bool writable, bool appending, kelvo::fs::File& file);
    bool openExistingForWriting(const std::string& name, bool regularOnly, kelvo::fs::File& file);
    OpenFile* openFile(const kelvo::fs::File& file);
    bool stillOpen(std::intptr_t handle) const;
    std::uint64_t newNode(bool stream);

    Disk live_;
    // What a crash starts from: the names and content on the disk, and the
    // metadata operations made since.
    Tree durableTree_;
    std::map<std::uint64_t, std::string> durableContent_;
    std::vector<Operation> pending_;
    // Kept at the crash: the model process is gone, the disk is this.
    Tree crashTree_;
    std::map<std::uint64_t, std::string> crashContent_;
    std::vector<Operation> crashPending_;
    Disk crashDisk_;

    std::map<std::intptr_t, OpenFile> open_;
    std::map<std::uint64_t, std::intptr_t> locks_;  // node -> the handle holding its lock

    std::vector<std::string> callNames_;
    int faultCall_ = 0;
    Fault fault_ = Fault::kNone;
    int error_ = EIO;
    bool throwingAllowed_ = true;
    bool faultMet_ = false;
    bool dead_ = false;
    bool crashed_ = false;
    bool interrupted_ = false;
    bool interruptionWaiting_ = false;
    bool holdActive_ = false;
    bool locksBusy_ = false;
    std::string swapTarget_;
    std::uint32_t swapOwner_ = 0;
};

}  // namespace kelvo::test
