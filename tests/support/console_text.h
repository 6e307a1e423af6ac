// What the program shows its user, written out the way it appears.
#pragma once

#include <string>
#include <vector>

#include "tests/support/constants.h"

namespace kelvo::test {

// The common name of a certificate named after host (or given -issuer host).
inline std::string commonNameOf(const std::string& host) { return kCommonNamePrefix + host; }

// Banner and target line: the standard output of every run that reaches
// the pipeline, before its summary.
inline std::string issuingText(const std::string& commonName) {
    return "KELVO - certificate generator (Version: 1.0)\n"
           "\n"
           "Generating certificate for: \"" +
           commonName +
           "\"\n"
           "\n";
}

// The closing summary of a successful run.
inline std::string generatedText(const std::string& certificateFile, const std::string& keyFile) {
    return "\n"
           "--- Generated ---\n"
           "Certificate   : " +
           certificateFile +
           "\n"
           "Key           : " +
           keyFile +
           "\n"
           "\n";
}

inline std::string successText(const std::string& commonName,
                               const std::string& certificateFile = kDefaultCertificateFile,
                               const std::string& keyFile = kDefaultKeyFile) {
    return issuingText(commonName) + generatedText(certificateFile, keyFile);
}

// The prompt on standard error when the pass phrase comes from redirected
// input: the question, then the end of its line.
inline std::string promptLine() { return std::string(kPrompt) + "\n"; }

// The progress line on standard error: an empty line, then every host.
inline std::string hostsText(const std::vector<std::string>& hosts) {
    std::string text = "\nAdding hosts:";
    for (const std::string& host : hosts) text += " " + host;
    return text + "\n";
}

inline std::string usageText(const std::string& programName) {
    return "Usage:\n" + programName +
           " [-cert file] [-key file] [-passwd password] [-issuer name] [[-host HostName] ...] [-h|-help]\n"
           "\n"
           "  -cert       : Certificate file name\n"
           "  -key        : Key file name\n"
           "  -passwd     : Certificate password\n"
           "  -issuer     : Issuer name\n"
           "  -host       : Register 'N' host name in the certificate\n"
           "    HostName  : Host name ou IP address\n"
           "  -h|-help    : Show this help information\n"
           "\n"
           "Obs. If Issuer aren't defined, first host name will be used in the Issuer name, \n"
           "if there aren't hosts names, first IP address will be used.\n";
}

inline std::string rejectedText(const std::string& argument, const std::string& programName) {
    return "Invalid option: \"" + argument + "\". (check parameter arguments)\n\n" + usageText(programName);
}

}  // namespace kelvo::test
