#include "hosts/dns_name.h"

#include <memory>

#include <idn2.h>

#include "text/ascii.h"

namespace kelvo {

namespace {

struct Idn2Free {
    void operator()(char* text) const { idn2_free(text); }
};

Problem noDnsName(const std::string& hostName, const char* reason) {
    return Problem(failure::kHostNameWithoutALabel,
                   FailureDetail::line("host name '" + hostName + "' has no A-label form: " + reason));
}

}  // namespace

Outcome<std::string> toDnsName(std::string_view hostName) {
    if (ascii::isAscii(hostName)) return std::string(hostName);
    const std::string input(hostName);  // the library reads up to a NUL
    if (input.find('\0') != std::string::npos) return noDnsName(input, "a NUL character inside");
    char* converted = nullptr;
    const int result = idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL);
    const std::unique_ptr<char, Idn2Free> owned(converted);
    if (result != IDN2_OK || converted == nullptr) return noDnsName(input, idn2_strerror(result));
    return std::string(converted);
}

}  // namespace kelvo
