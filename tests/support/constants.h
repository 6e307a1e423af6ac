// The names and texts of the program that the suites expect, and the
// contents the suites give earlier files, each written once.
#pragma once

namespace kelvo::test {

// The output files of a run without -cert and -key, in its working folder.
inline constexpr const char* kDefaultCertificateFile = "kelvo_certificate.crt";
inline constexpr const char* kDefaultKeyFile = "kelvo_certificate_key.pem";

// The CA settings file, which the program reads from its own folder.
inline constexpr const char* kSettingsFileName = "kelvo_certificates.conf";

// The question for the pass phrase of an encrypted CA key.
inline constexpr const char* kPrompt = "Enter pass phrase:";

// What every issued certificate's common name starts with.
inline constexpr const char* kCommonNamePrefix = "KELVO certificate CA - ";

// The test build's pause point: the moment the run stops at, and the
// marker file that exists while it waits there.
inline constexpr const char* kPauseAtVariable = "KELVO_TEST_PAUSE_AT";
inline constexpr const char* kPauseFileVariable = "KELVO_TEST_PAUSE_FILE";

// Earlier files at the output names, so that a run can be seen to keep or
// replace them whole.
inline constexpr const char* kEarlierCertificate = "earlier certificate\n";
inline constexpr const char* kEarlierKey = "earlier key\n";

}  // namespace kelvo::test
