// The CA settings file: the company CA's certificate and private key, each
// as one line of base64 text of a PEM block, kept beside the executable so
// that no CA material is ever compiled into the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cryptoenv/secure_text.h"
#include "report/problem.h"

namespace kelvo {

inline constexpr const char* kCaSettingsFileName = "kelvo_certificates.conf";

struct CaSettings {
    std::optional<std::string> caCertificateText;  // entry ca_certificate
    std::optional<SecureText> caPrivateKeyText;    // entry ca_private_key: a secret
};

// Lines "name = value"; blank lines and lines starting with "#" are skipped,
// CRLF line ends and a leading UTF-8 byte order mark accepted. An unknown or
// repeated name or a line without "=" is refused (-37) with a line that
// names the file and the line but never quotes its value: an unknown name
// is quoted when it reads as a name, and a line of base64 alone after an
// entry is refused as a value wrapped over lines.
Outcome<CaSettings> parseCaSettings(std::string_view text, std::string_view fileName);

// Reads and parses the file, which must be a regular file (or a link to
// one) of at most 1 MiB; refused (-37) with a line naming the file and the
// reason it cannot be used.
Outcome<CaSettings> readCaSettingsFile(const std::string& path);

// The settings file in the directory of the running executable (never the
// current directory, which a user may not control); empty when the
// executable's path cannot be determined.
std::string caSettingsPath();

}  // namespace kelvo
