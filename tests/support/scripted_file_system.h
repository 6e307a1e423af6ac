// A file system for tests of the output files: the real calls on real
// files, counted, with one chosen call made to fail with a chosen error or
// to "crash" the program there (before the call, or after it). A crash
// drops what was written and not yet flushed, as a power cut would; from
// then on every call fails without touching the disk, so nothing the
// program does afterwards (its error paths, its destructors) changes what
// the crash left. Recovery then runs on the same files through a new
// instance. Flushes reach the real disk only with the system's own
// writeback: the model decides what a crash keeps.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fs/file_system.h"

namespace kelvo::test {

class ScriptedFileSystem final : public kelvo::fs::FileSystem {
public:
    enum class Fault { kNone, kFail, kCrashBefore, kCrashAfter };

    explicit ScriptedFileSystem(kelvo::fs::FileSystem& real = kelvo::fs::systemFileSystem()) : real_(real) {}
    ~ScriptedFileSystem() override;

    // The call with this number (from 1) meets the fault.
    void faultAt(int call, Fault fault, int error = EIO) {
        faultCall_ = call;
        fault_ = fault;
        error_ = error;
    }
    // No file can be created in folder (as for a user without write access
    // there): what is written there is written in place.
    void refuseNewFilesIn(const std::string& folder) { refusedFolder_ = folder; }
    // A file system without hard links (FAT): every link is refused.
    void refuseLinks() { refuseLinks_ = true; }
    int calls() const { return static_cast<int>(callNames_.size()); }
    bool crashed() const { return dead_; }
    const std::vector<std::string>& callNames() const { return callNames_; }

    bool status(const std::string& name, kelvo::fs::FileStatus& status) override;
    bool statusOf(const kelvo::fs::File& file, kelvo::fs::FileStatus& status) override;
    bool readLink(const std::string& name, std::string& target) override;
    bool absoluteName(const std::string& folder, std::string& absolute) override;
    bool createNew(const std::string& name, kelvo::fs::Access access, kelvo::fs::File& file) override;
    bool openForWriting(const std::string& name, kelvo::fs::File& file) override;
    bool openRegularForWriting(const std::string& name, kelvo::fs::File& file) override;
    bool holdFolder(const std::string& folder, const std::string& absolute,
                    const kelvo::fs::FileIdentity& identity) override;
    void releaseFolder(const std::string& folder) override { real_.releaseFolder(folder); }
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
    bool runsAsAdministrator() override { return real_.runsAsAdministrator(); }
    std::string describeOwner(const kelvo::fs::FileStatus& status) override { return real_.describeOwner(status); }
    // Questions about names and volumes rather than calls that can fail: not scripted.
    bool sameEntryName(const std::string& first, const std::string& second) override {
        return real_.sameEntryName(first, second);
    }
    bool keepsAccessLists(const std::string& folder, bool& keeps) override {
        return real_.keepsAccessLists(folder, keeps);
    }

private:
    template <typename Call>
    bool step(const char* name, Call&& call);
    void crash();
    // Notes that the file's content changed, or reached the disk.
    void noteContent(const kelvo::fs::File& file, bool flushed);

    kelvo::fs::FileSystem& real_;
    std::vector<std::string> callNames_;
    int faultCall_ = 0;
    Fault fault_ = Fault::kNone;
    int error_ = EIO;
    bool dead_ = false;
    std::string refusedFolder_;
    bool refuseLinks_ = false;
    bool refused(const std::string& name) const;
    // Files written since their last flush, each through a handle of its own
    // that stays open, so that a crash can drop their content wherever their
    // names are by then.
    struct Written {
        kelvo::fs::File handle;
        bool dirty = false;
        std::int64_t durable = 0;  // bytes a flush made durable
    };
    std::map<kelvo::fs::FileIdentity, Written> written_;
};

}  // namespace kelvo::test
