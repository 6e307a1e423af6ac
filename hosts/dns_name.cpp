#include "hosts/dns_name.h"

#include <algorithm>
#include <memory>

#include <idn2.h>

#include "hosts/idna_library.h"

namespace kelvo {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Outcome<std::string, NoDnsName> toDnsName(std::string_view hostName) {
    if (isAscii(hostName)) return std::string(hostName);
    const std::string input(hostName);  // the library reads up to a NUL
    if (input.find('\0') != std::string::npos) return NoDnsName{"a NUL character inside"};
    const Outcome<IdnaCalls, std::string> idna = idnaCalls();
    if (!idna) return NoDnsName{idna.error()};
    char* converted = nullptr;
    const int result = idna->toAscii(input.c_str(), &converted, IDN2_NONTRANSITIONAL);
    const std::unique_ptr<char, void (*)(void*)> owned(converted, idna->release);
    if (result != IDN2_OK || converted == nullptr) return NoDnsName{idna->errorText(result)};
    return std::string(converted);
}

}  // namespace kelvo
