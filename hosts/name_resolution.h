// The one walk over a name's resolver results, for both platform files:
// each includes its own sockets headers first (netdb.h, ws2tcpip.h), which
// declare getaddrinfo alike, and passes the call that writes one IPv4
// result as text, the only part that differs.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "hosts/platform.h"

namespace kelvo {

struct AddressInfoFree {
    void operator()(addrinfo* results) const { freeaddrinfo(results); }
};
using AddressInfoList = std::unique_ptr<addrinfo, AddressInfoFree>;

// addressText(const addrinfo& result, std::string& text): false when the
// result has no text. The IPv4 results in the resolver's order.
template <class AddressText>
NameResolution resolveName(const std::string& name, AddressText addressText) {
    NameResolution resolution{name, false, {}};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* firstResult = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &firstResult) != 0) return resolution;
    const AddressInfoList results(firstResult);
    resolution.resolved = true;
    for (const addrinfo* result = firstResult; result != nullptr; result = result->ai_next) {
        std::string text;
        if (result->ai_family == AF_INET && addressText(*result, text)) resolution.addresses.push_back(std::move(text));
    }
    return resolution;
}

}  // namespace kelvo
