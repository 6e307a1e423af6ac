// Process-wide settings, filled once by the command line and read afterwards.
#pragma once

#include <string>

namespace kelvo {

inline constexpr const char* kDefaultCertificateFile = "kelvo_certificate.crt";
inline constexpr const char* kDefaultKeyFile = "kelvo_certificate_key.pem";

// The maker's contact address, placed in the subject of every request.
inline constexpr const char* subjectEmailAddress = "certificates@kelvo.example";

struct Settings {
    std::string certificateFile = kDefaultCertificateFile;
    std::string keyFile = kDefaultKeyFile;
    std::string passPhrase;  // empty: the key file is written unprotected
    std::string issuerName;  // empty: the common name ends with the first host
};

extern Settings settings;

}  // namespace kelvo
