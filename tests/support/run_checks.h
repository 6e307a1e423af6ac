// The checks every run of the program must pass whatever it was fed: a
// known failure line or a complete certificate and key pair, earlier files
// intact, no temporary file, no sanitizer report, no secret anywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/constants.h"
#include "tests/support/failure_line.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"

namespace kelvo::test {

// Whether the run ends with the failure line of its exit status.
bool endsWithFailureLine(const ProcessResult& run);

// Every code the program returns as its exit status, from the result list.
std::vector<int> returnedFailureCodes();

// A run's verdict as text, empty when it passes. Success: both files
// complete, the key owner-only and belonging to the certificate, which the
// CA signed. Failure: the status is a known code whose failure line ends
// standard error, the files at both names hold what they held before
// (nothing, when absent). Ended by the expected signal: both as before, or
// both new and matching.
struct OutputNames {
    fs::path certificate;
    fs::path key;
    std::optional<std::string> certificateBefore;
    std::optional<std::string> keyBefore;
    std::string keyPassPhrase;  // the -passwd given, if any
    int interruptedBy = 0;      // the signal the run is expected to end by
    // False for the Windows program: Wine shows the key file's access list
    // as mode bits of its own (tests/windows/windows_files_test.cpp checks the list).
    bool keyModeBits = true;
};
std::string judgeFiles(const ProcessResult& run, const OutputNames& names, const CaMaterial& ca);

// Temporary files of the program in directory, its lock file included.
std::vector<fs::path> leftoverTemporaries(const fs::path& directory);

// Sanitizer reports in standard error.
bool hasSanitizerReport(const ProcessResult& run);

// Aligned windows of 24 bytes of secret: any copy of 36 bytes or more of it
// contains one.
std::vector<std::string> secretWindows(const std::string& secret);

// Pieces of secret text, any copy of which contains one: aligned windows of
// 24 bytes of the CA key in each of its encodings (its numbers, DER, PEM,
// the settings file's base64, the encrypted forms), the CA pass phrase and
// the given pass phrases whole.
std::vector<std::string> secretPieces(const CaMaterial& ca, const std::vector<std::string>& passPhrases);

// The same windows of the private key in keyPem (encrypted with
// passPhrase, if given): its numbers, DER, and traditional PEM text.
std::vector<std::string> privateKeyPieces(const std::string& keyPem, const std::string& passPhrase = {});

// Places (an output stream, the terminal, a file below directory other than
// those allowed) that show a secret: the CA key in any of its encodings, or
// one of the pass phrases.
std::vector<std::string> leakedSecrets(const ProcessResult& run, const fs::path& directory,
                                       const std::vector<fs::path>& allowed, const CaMaterial& ca,
                                       const std::vector<std::string>& passPhrases);

}  // namespace kelvo::test
