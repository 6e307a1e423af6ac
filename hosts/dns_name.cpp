#include "hosts/dns_name.h"

#include <algorithm>
#include <memory>

#include <idn2.h>

namespace kelvo {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Idn2Free {
    void operator()(char* text) const { idn2_free(text); }
};

}  // namespace

bool toDnsName(std::string_view hostName, std::string& dnsName, std::string& problem) {
    if (isAscii(hostName)) {
        dnsName.assign(hostName);
        return true;
    }
    const std::string input(hostName);  // the library reads up to a NUL
    if (input.find('\0') != std::string::npos) {
        problem = "a NUL character inside";
        return false;
    }
    char* converted = nullptr;
    const int result = idn2_to_ascii_8z(input.c_str(), &converted, IDN2_NONTRANSITIONAL);
    const std::unique_ptr<char, Idn2Free> owned(converted);
    if (result != IDN2_OK || converted == nullptr) {
        problem = idn2_strerror(result);
        return false;
    }
    dnsName = converted;
    return true;
}

}  // namespace kelvo
