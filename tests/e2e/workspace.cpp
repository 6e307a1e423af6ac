#include "workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "test_ca.h"

namespace kelvo::e2e {

std::string caSettingsText(const std::string& certificatePem, const std::string& keyPem) {
    return "ca_certificate = " + base64(certificatePem) + "\nca_private_key = " + base64(keyPem) + "\n";
}

Workspace::Workspace(const fs::path& programPath)
    : root_(makeTemporaryDirectory("kelvo-e2e-")), bin_(root_ / "bin"), work_(root_ / "work") {
    fs::create_directory(bin_);
    fs::create_directory(work_);
    // A copy, not a link: the program finds its settings through the real
    // path of its executable.
    fs::copy_file(programPath, program());
    configureCa(testCa().certificatePem, testCa().keyPem);
}

Workspace::~Workspace() {
    if (::testing::Test::HasFailure()) {
        std::cerr << "workspace kept for inspection: " << root_.string() << "\n";
        return;
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string Workspace::shownPath(const fs::path& path) {
    if (!kWindowsProgram) return path.string();
    // Wine maps the Unix root to drive Z:.
    std::string shown = "Z:" + path.string();
    std::replace(shown.begin(), shown.end(), '/', '\\');
    return shown;
}

void Workspace::writeSettings(const std::string& text) const { writeFile(settingsFile(), text); }

void Workspace::configureCa(const std::string& certificatePem, const std::string& keyPem) const {
    writeSettings(caSettingsText(certificatePem, keyPem));
}

ProcessRequest Workspace::request(const std::vector<std::string>& args) const {
    ProcessRequest request;
    request.program = program().string();
    request.argv0 = "kelvo_certificates";
    request.args = args;
    request.workingDirectory = work_.string();
    if (kWindowsProgram) {
        request.launcher = {KELVO_WINE, KELVO_RUN_AS_INVOKED};
        request.textModeOutput = true;
    }
    return request;
}

ProcessResult Workspace::run(const std::vector<std::string>& args, const std::string& input) const {
    ProcessRequest runRequest = request(args);
    runRequest.input = input;
    return runProcess(runRequest);
}

}  // namespace kelvo::e2e
