// isIPv4Address against a plain reading of the rule (four dot-separated
// runs of decimal digits, each at most 255), and the host lists after any
// sequence of addHost calls against a model: each value in the list its
// form names, the first spelling kept, no two names for one host (one
// A-label, or one spelling where there is none, ignoring ASCII case).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "hosts/dns_name.h"
#include "hosts/host_list.h"
#include "text/ascii.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool readsAsAddress(const std::string& value) {
    std::vector<std::string> pieces(1);
    for (char c : value) {
        if (c == '.') {
            pieces.emplace_back();
        } else {
            pieces.back() += c;
        }
    }
    if (pieces.size() != 4) return false;
    for (const std::string& piece : pieces) {
        if (piece.empty()) return false;
        unsigned long number = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + static_cast<unsigned long>(c - '0');
            if (number > 255) return false;  // leading zeros never get here
        }
    }
    return true;
}

// What a name is compared by: the host its dNSName names.
std::string hostKey(const std::string& value, bool address) {
    if (!address) {
        if (kelvo::Outcome<std::string> dnsName = kelvo::toDnsName(value)) return *dnsName;
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    kelvo::HostLists lists;
    std::vector<std::string> names, addresses;
    while (input.remaining_bytes() > 0) {
        const std::string value = input.ConsumeRandomLengthString(64);
        const bool address = readsAsAddress(value);
        require(kelvo::isIPv4Address(value) == address);

        std::vector<std::string>& model = address ? addresses : names;
        bool known = false;
        for (const std::string& entry : model)
            known = known || kelvo::ascii::equalIgnoringCase(hostKey(entry, address), hostKey(value, address));
        if (!known) model.push_back(value);
        kelvo::addHost(lists, value);
    }
    // The model holds each invariant by construction.
    require(lists.names == names);
    require(lists.addresses == addresses);
    return 0;
}
