#include "hosts/host_list.h"

#include <algorithm>
#include <unordered_set>

namespace kelvo {

std::vector<std::string> hostNames;
std::vector<std::string> hostAddresses;

namespace {

// Case-folded copies of each list's entries, so that a repeat is found in
// constant time however many hosts a run names.
std::unordered_set<std::string> knownNames;
std::unordered_set<std::string> knownAddresses;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

char foldAsciiCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string foldedCopy(std::string_view value) {
    std::string folded(value);
    std::transform(folded.begin(), folded.end(), folded.begin(), foldAsciiCase);
    return folded;
}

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

void addHost(std::string_view value) {
    const bool isAddress = isIPv4Address(value);
    std::vector<std::string>& target = isAddress ? hostAddresses : hostNames;
    std::unordered_set<std::string>& known = isAddress ? knownAddresses : knownNames;
    if (known.insert(foldedCopy(value)).second) target.emplace_back(value);
}

void resetHostLists() {
    hostNames.clear();
    hostAddresses.clear();
    knownNames.clear();
    knownAddresses.clear();
}

}  // namespace kelvo
