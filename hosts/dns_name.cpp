/*
 * Passes an ASCII host name through untouched and hands any other to libidn2, turning each way
 * that can fail into one Problem that quotes the host name.
 */
#include "hosts/dns_name.h"

#include <memory>

#include <idn2.h>

#include "hosts/idna_library.h"
#include "text/ascii.h"

namespace kelvo {

namespace {

Problem noDnsName(const std::string& hostName, const std::string& reason) {
    return Problem(failure::kHostNameWithoutALabel,
                   FailureDetail::line("host name '" + hostName + "' has no A-label form: " + reason));
}

}  // namespace

Outcome<std::string> toDnsName(std::string_view hostName) {
    if (ascii::isAscii(hostName)) return std::string(hostName);
    const std::string input(hostName);  // the library reads up to a NUL
    // Without this check "bü\0x" would be converted as "bü", giving the A-label of a different
    // host.
    if (input.find('\0') != std::string::npos) return noDnsName(input, "a NUL character inside");
    IdnaCalls idna;
    std::string unusable;
    if (!idnaCalls(idna, unusable)) return noDnsName(input, unusable);
    char* converted = nullptr;
    const int result = idna.toAscii(input.c_str(), &converted, IDN2_NONTRANSITIONAL);
    // Takes ownership before the result is checked, so the library's own release frees any text on
    // both returns below.
    const std::unique_ptr<char, void (*)(void*)> owned(converted, idna.release);
    if (result != IDN2_OK || converted == nullptr) return noDnsName(input, idna.errorText(result));
    return std::string(converted);
}

}  // namespace kelvo
