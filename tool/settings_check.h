// check-settings: the settings file checked as an administrator would ask
// about it, one question after the other, each answered on a line of
// standard output; the first that fails ends the check with its reason and
// code. What it asks is what the main program needs before it signs:
// each value one line of base64 of a PEM block, the certificate a CA's and
// valid now, the key readable (with its pass phrase), the two a pair.
#pragma once

#include <string>

#include "report/problem.h"
#include "tool/material.h"

namespace kelvo::tool {

// The lines of a passed check are handed to print as they are found.
Status checkSettingsFile(const std::string& settingsPath, const PassPhraseSource& source, int64_t now,
                         void (*print)(const std::string& line));

// The subject, in one line of RFC 2253 text.
std::string nameText(const X509_NAME* name);

// "RSA 4096-bit", "EC 256-bit (prime256v1)", ...
std::string keyDescription(const EVP_PKEY* key);

}  // namespace kelvo::tool
