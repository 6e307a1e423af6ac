// A private copy of the installed program: bin/ holds the program and its
// CA settings file (the program reads that file from its own folder),
// work/ is the folder it runs in. Every test has its own, so tests may run
// in parallel.
#pragma once

#include <string>
#include <vector>

#include "tests/support/constants.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace kelvo::test {

// The program a sandbox holds, and how it is started: a Windows program
// through Wine and a launcher that hands argv[0] over unchanged, writing
// standard output in text mode and naming files by their Windows paths.
struct ProgramUnderTest {
    fs::path path;
    std::vector<std::string> windowsLauncher;  // empty: a program of this machine
    bool windows() const { return !windowsLauncher.empty(); }
};

class Sandbox {
public:
    explicit Sandbox(ProgramUnderTest program);
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;
    // Removed, unless the test failed or KELVO_KEEP_SANDBOX is set: then
    // kept for inspection.
    ~Sandbox();

    const fs::path& root() const { return root_; }
    fs::path bin() const { return root_ / "bin"; }
    fs::path work() const { return root_ / "work"; }
    fs::path program() const {
        return bin() / (program_.windows() ? "kelvo_certificates.exe" : "kelvo_certificates");
    }
    fs::path settingsFile() const { return bin() / kSettingsFileName; }
    // The files the program reads: the settings, which may hold secrets,
    // and the program with its DLLs, whose bytes may hold a short secret's
    // characters by chance.
    std::vector<fs::path> inputs() const;
    // A path of this machine as the program under test prints it.
    std::string shownPath(const fs::path& path) const;

    void writeSettings(const std::string& text) const;
    void configureCa(const std::string& certificatePem, const std::string& keyPem) const;
    // Opens the tree to other users for reading, and the writable folders
    // for writing too, for unprivileged runs.
    void shareWithEveryone(const std::vector<fs::path>& writable) const;

    // A run in work/ as "kelvo_certificates args...".
    ProcessRequest request(const std::vector<std::string>& args) const;
    ProcessResult run(const std::vector<std::string>& args, const std::string& input = {}) const;

private:
    ProgramUnderTest program_;
    fs::path root_;
    std::vector<fs::path> libraries_;  // copied beside the program
};

}  // namespace kelvo::test
