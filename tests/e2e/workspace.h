// One test's private copy of the installed program: bin/ holds the program
// and its CA settings file (the program reads that file from its own
// directory), work/ is the current directory it runs in. Every test has its
// own, so tests may run in parallel.
#pragma once

#include <string>
#include <vector>

#include "files.h"
#include "process.h"

namespace kelvo::e2e {

inline constexpr const char* kSettingsFileName = "kelvo_certificates.conf";

// The program under test is the Windows program, run through Wine
// (scripts/build-windows.sh --test): named .exe, writing standard output in
// text mode and naming files by their Windows paths.
inline constexpr bool kWindowsProgram = KELVO_E2E_WINDOWS_PROGRAM != 0;

// The program built with its test seams; empty where there is none (the
// Windows program).
inline constexpr const char* kSeamsProgram = KELVO_SEAMS_PROGRAM_PATH;

// A settings file with both entries, as the deployment writes it.
std::string caSettingsText(const std::string& certificatePem, const std::string& keyPem);

class Workspace {
public:
    // Configured with the test CA's certificate and unencrypted key; holds
    // a copy of programPath, by default the program under test.
    explicit Workspace(const fs::path& programPath = KELVO_PROGRAM_PATH);
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace();  // kept for inspection when the test failed

    const fs::path& root() const { return root_; }
    const fs::path& bin() const { return bin_; }
    const fs::path& work() const { return work_; }
    fs::path program() const {
        return bin_ / (kWindowsProgram ? "kelvo_certificates.exe" : "kelvo_certificates");
    }
    fs::path settingsFile() const { return bin_ / kSettingsFileName; }
    // A path of this machine as the program under test prints it.
    static std::string shownPath(const fs::path& path);

    void writeSettings(const std::string& text) const;
    void configureCa(const std::string& certificatePem, const std::string& keyPem) const;

    // A run in work/ as "kelvo_certificates args...".
    ProcessRequest request(const std::vector<std::string>& args) const;
    ProcessResult run(const std::vector<std::string>& args, const std::string& input = {}) const;

private:
    fs::path root_;
    fs::path bin_;
    fs::path work_;
};

}  // namespace kelvo::e2e
