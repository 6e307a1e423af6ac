#include "hosts/host_list.h"

#include <algorithm>
#include <unordered_set>

#include "hosts/dns_name.h"
#include "text/ascii.h"

namespace kelvo {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool isOctet(std::string_view piece) {
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), isAsciiDigit)) return false;
    // Leading zeros may make a piece arbitrarily long; skip them so that the
    // value check below never overflows.
    const size_t firstSignificant = piece.find_first_not_of('0');
    if (firstSignificant == std::string_view::npos) return true;
    piece.remove_prefix(firstSignificant);
    if (piece.size() > 3) return false;
    int value = 0;
    for (char c : piece) value = value * 10 + (c - '0');
    return value <= 255;
}

}  // namespace

bool isIPv4Address(std::string_view value) {
    int pieces = 0;
    for (;;) {
        const size_t dot = value.find('.');
        if (++pieces > 4 || !isOctet(value.substr(0, dot))) return false;
        if (dot == std::string_view::npos) break;
        value.remove_prefix(dot + 1);
    }
    return pieces == 4;
}

void addHost(HostLists& lists, std::string_view value) {
    const bool isAddress = isIPv4Address(value);
    std::vector<std::string>& target = isAddress ? lists.addresses : lists.names;
    std::unordered_set<std::string>& known = isAddress ? lists.knownAddresses : lists.knownNames;
    // A name is the host its dNSName names: "Bücher.example", "bÜCHER.example"
    // and "xn--bcher-kva.example" are one. A name without that form is
    // compared as given; the run refuses it later anyway.
    std::string key;
    if (!isAddress) {
        if (Outcome<std::string> dnsName = toDnsName(value)) key = ascii::foldedCase(*dnsName);
    }
    if (key.empty()) key = ascii::foldedCase(value);
    if (known.insert(std::move(key)).second) target.emplace_back(value);
}

}  // namespace kelvo
