// The fixture of the tests of a run in the world around it: a sandbox with
// an output folder, earlier files at the standard names, and a run stopped
// at a moment (a pause point of the test build, or the prompt).
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/hostile/harness.h"
#include "tests/support/pem.h"

namespace kelvo::hostile {

inline bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#endif
#endif
    return false;
}

class Surroundings : public ::testing::Test {
protected:
    Surroundings() : sandbox_(ProgramUnderTest{KELVO_SEAMS_PROGRAM, {}}) {
        fs::create_directory(sandbox_.work() / "out");
        useSettings(false);
    }

    void useSettings(bool encryptedKey) {
        const CaMaterial& ca = caMaterial();
        sandbox_.writeSettings(settingsText(ca.certificatePem, encryptedKey ? ca.encryptedKeyPem : ca.keyPem));
    }

    // In the output folder, where an unprivileged run may create it too.
    fs::path marker() const { return (sandbox_.work() / "out") / "paused"; }

    // Makes the run stop at a pause point of the test build until the
    // marker file it creates there is removed.
    void pauseAt(ProcessRequest& request, const std::string& moment, const fs::path& markerFile) const {
        request.environment[kPauseAtVariable] = moment;
        request.environment[kPauseFileVariable] = markerFile.string();
    }
    void pauseAt(ProcessRequest& request, const std::string& moment) const { pauseAt(request, moment, marker()); }

    // Waits until the run has reached its pause point; false after a minute.
    bool awaitPause() const {
        for (int tries = 0; tries < 6000 && !fs::exists(marker()); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(marker());
    }

    // A run on the standard names, which hold earlier files.
    ProcessRequest plannedRun(const std::vector<std::string>& extraArgs = {}) {
        writeFile(sandbox_.work() / kCertificate, kEarlierCertificate);
        writeFile(sandbox_.work() / kKey, kEarlierKey);
        std::vector<std::string> args = {"-host", "surroundings.example", "-cert", kCertificate, "-key", kKey};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return runIn(sandbox_, args);
    }

    // Stops the run at a moment: a pause point, or the prompt.
    void stopAt(ProcessRequest& request, const std::string& moment, Interruption interruption) {
        if (moment == "prompt") {
            useSettings(true);
            // Typed only when the prompt is not interrupted.
            std::vector<std::string> entries;
            if (interruption.signal == 0) entries.push_back(std::string(kCaPassPhrase) + "\n");
            request.keyboard = Keyboard{kPrompt, entries};
        } else {
            useSettings(false);
            pauseAt(request, moment);
            interruption.marker = marker();
        }
        request.interruption = interruption;
    }

    OutputNames standardNames(int interruptedBy = 0) const {
        return {sandbox_.work() / kCertificate, sandbox_.work() / kKey, kEarlierCertificate, kEarlierKey, "",
                interruptedBy};
    }

    Sandbox sandbox_;
};

}  // namespace kelvo::hostile
