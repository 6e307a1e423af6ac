/*
 * Builds a throwaway folder tree around a copy of the program under test, starts it there and
 * clears the tree away. The constructor lays out the tree; the settings file appears only once a
 * test writes it, directly or from a certificate and key. A run goes from request(), which
 * describes the process, through run(), which adds standard input and waits on runProcess.
 * Differences for a Windows program are settled by one question, whether a launcher was given.
 */
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace kelvo::test {

// Inside the body, this->program() is the path of the copy; plain program would be the parameter,
// already moved from.
Sandbox::Sandbox(ProgramUnderTest program)
    : program_(std::move(program)), root_(makeTemporaryDirectory("kelvo-test-")) {
    fs::create_directory(bin());
    fs::create_directory(work());
    // A copy, not a link: the program finds its settings through the real
    // path of its executable.
    fs::copy_file(program_.path, this->program());
    // The Windows program loads its IDNA DLLs from its own folder.
    if (program_.windows())
        for (const auto& entry : fs::directory_iterator(program_.path.parent_path()))
            if (entry.path().extension() == ".dll") {
                // Remembered so that inputs() can list the DLLs beside the program.
                libraries_.push_back(bin() / entry.path().filename());
                fs::copy_file(entry.path(), libraries_.back());
            }
}

std::vector<fs::path> Sandbox::inputs() const {
    std::vector<fs::path> files = {program(), settingsFile()};
    files.insert(files.end(), libraries_.begin(), libraries_.end());
    return files;
}

Sandbox::~Sandbox() {
    if (::testing::Test::HasFailure() || std::getenv("KELVO_KEEP_SANDBOX") != nullptr) {
        std::cerr << "sandbox kept for inspection: " << root_.string() << "\n";
        return;
    }
    // Each folder gets its owner rights back before the iterator steps into it, since descending
    // happens on the next increment; remove_all needs those rights too.
    std::error_code error;
    // Unprivileged cases may leave read-only folders behind.
    for (const auto& entry : fs::recursive_directory_iterator(root_, error))
        if (entry.is_directory(error)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(root_, error);
}

// For a Windows program /tmp/x/work becomes Z:\tmp\x\work.
std::string Sandbox::shownPath(const fs::path& path) const {
    if (!program_.windows()) return path.string();
    // Wine maps the Unix root to drive Z:.
    std::string shown = "Z:" + path.string();
    std::replace(shown.begin(), shown.end(), '/', '\\');
    return shown;
}

void Sandbox::writeSettings(const std::string& text) const { writeFile(settingsFile(), text); }

void Sandbox::configureCa(const std::string& certificatePem, const std::string& keyPem) const {
    writeSettings(settingsText(certificatePem, keyPem));
}

void Sandbox::shareWithEveryone(const std::vector<fs::path>& writable) const {
    using fs::perms;
    // Mode 0755. The writable folders are widened to 0777 afterwards, so work() may be among them
    // without being narrowed again.
    const perms readable = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                           perms::others_exec;
    for (const fs::path& folder : {root_, bin(), work()}) fs::permissions(folder, readable);
    for (const fs::path& folder : writable) fs::permissions(folder, perms::all);
    // Settings written after this call keep whatever mode they are created with, so write them
    // first.
    if (fs::exists(settingsFile()))
        fs::permissions(settingsFile(), perms::others_read | perms::group_read, fs::perm_options::add);
}

ProcessRequest Sandbox::request(const std::vector<std::string>& args) const {
    ProcessRequest request;
    request.program = program().string();
    request.argv0 = "kelvo_certificates";
    request.args = args;
    request.workingDirectory = work().string();
    if (program_.windows()) {
        request.launcher = program_.windowsLauncher;
        request.textModeOutput = true;
        // Wine turns the Unix command line and file names into Windows text
        // through the locale's character set.
        request.environment["LC_ALL"] = "C.UTF-8";
    }
    return request;
}

ProcessResult Sandbox::run(const std::vector<std::string>& args, const std::string& input) const {
    ProcessRequest runRequest = request(args);
    runRequest.input = input;
    return runProcess(runRequest);
}

}  // namespace kelvo::test
