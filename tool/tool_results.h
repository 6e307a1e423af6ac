// Every result the companion program reports, written once, as the main
// program's list is (report/result_codes.h): its name, exit code, the
// message of its failure line and a one-line comment. Codes are positive
// and small, so that every shell shows them as they are written here, and
// stable: scripts test them, so a code is never renumbered.
#pragma once

#include "report/result_codes.h"

namespace kelvo::tool {

// X(name, code, message, comment)
#define KELVO_TOOL_RESULTS(X)                                                                                   \
    X(kUsage, 1, "error command line", "an unknown command or option, or an option without its value")       \
    X(kSettingsFile, 2, "error settings file", "missing, unreadable, or a line that is not name = value")    \
    X(kCaCertificateText, 3, "error ca certificate", "ca_certificate is not base64 of a PEM certificate")    \
    X(kCaCertificateUse, 4, "error ca certificate not usable", "not a CA, expired, or dates unreadable")     \
    X(kCaKeyText, 5, "error ca key", "ca_private_key is not base64 of a PEM key the library can read")       \
    X(kPassPhrase, 6, "error pass phrase", "wrong pass phrase, or none entered")                              \
    X(kNotAPair, 7, "error not a pair", "a key that does not match its certificate")                          \
    X(kCertificateFile, 8, "error certificate file", "unreadable, not a certificate, or not from this CA")   \
    X(kKeyFile, 9, "error key file", "unreadable or not a private key")                                       \
    X(kPassPhraseFile, 10, "error pass phrase file", "unreadable, empty, or longer than 1,024 bytes")        \
    X(kWriteFile, 11, "error write file", "an output file cannot be written or put in place")                \
    X(kPkcs12, 12, "error pkcs12", "the library cannot make the PKCS#12 file")                                \
    X(kStore, 13, "error certificate store", "the Windows certificate store refused a step")                  \
    X(kWindowsOnly, 14, "error windows only", "import on a system without the Windows certificate store")    \
    X(kOutOfMemory, 15, "error out of memory", "memory ran out")

namespace failure {
#define KELVO_DEFINE_TOOL_FAILURE(name, code, message, comment) \
    inline constexpr Failure name{code, message, ResultKind::kReturned};
KELVO_TOOL_RESULTS(KELVO_DEFINE_TOOL_FAILURE)
#undef KELVO_DEFINE_TOOL_FAILURE
}  // namespace failure

// Every result in the order of the list, for the tests and README's table.
inline constexpr Failure kResults[] = {
#define KELVO_LIST_TOOL_FAILURE(name, code, message, comment) failure::name,
    KELVO_TOOL_RESULTS(KELVO_LIST_TOOL_FAILURE)
#undef KELVO_LIST_TOOL_FAILURE
};

// A step of the main program's code failed with its own failure: the same
// lines, ended by the companion's failure and code.
inline Problem retold(const Problem& problem, const Failure& failure) {
    return Problem(failure, problem.detail());
}

}  // namespace kelvo::tool
