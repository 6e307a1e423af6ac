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
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cryptoenv/ossl_ptr.h"
#include "tests/hostile/harness.h"

namespace kelvo::hostile {

inline constexpr const char* kCertificate = "out/issued.crt";
inline constexpr const char* kKey = "out/issued_key.pem";
inline constexpr const char* kPrompt = "Enter pass phrase:";

inline bool isRoot() { return geteuid() == 0; }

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

inline X509Ptr certificateIn(const std::string& pem) {
    BioPtr stream(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(stream.get(), nullptr, nullptr, nullptr));
}

inline bool keyMatches(const std::string& certificatePem, const fs::path& keyFile) {
    X509Ptr certificate = certificateIn(certificatePem);
    const std::string keyPem = readFile(keyFile);
    BioPtr stream(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    PkeyPtr key(PEM_read_bio_PrivateKey(stream.get(), nullptr, nullptr, nullptr));
    return certificate && key && X509_check_private_key(certificate.get(), key.get()) == 1;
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
            request.environment = {{"KELVO_TEST_PAUSE_AT", moment}, {"KELVO_TEST_PAUSE_FILE", marker().string()}};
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
