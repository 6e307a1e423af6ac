#include "hosts/host_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

TEST(IsIPv4Address, AcceptsOnlyFourDecimalOctets) {
    const struct {
        const char* value;
        bool address;
    } cases[] = {
        {"192.168.0.1", true},
        {"192.168.000.001", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"000000000000000255.1.1.1", true},  // leading zeros, any number
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"1.2.3.4.", false},
        {"1..3.4", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"+1.2.3.4", false},
        {"-1.2.3.4", false},
        {"[1].2.3.4", false},
        {"99999999999.1.1.1", false},
        {"4294967297.1.1.1", false},  // wraps to 1 in 32 bits
        {"::1", false},
        {"fe80::1", false},
        {"", false},
        {"...", false},
        {"a.b.c.d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(isIPv4Address(c.value), c.address);
    }
}

// Names and addresses go to their own lists in the order given; a repeat,
// ignoring the case of the ASCII letters A to Z and nothing else, is
// dropped and the first spelling stays.
TEST(AddHost, SortsByFormAndDropsRepeatsIgnoringAsciiCase) {
    const struct {
        const char* what;
        std::vector<std::string> values;  // added in this order
        std::vector<std::string> names;
        std::vector<std::string> addresses;
    } cases[] = {
        {"names and addresses mixed",
         {"Server01", "10.0.0.1", "SERVER01", "10.0.0.1", "host.example", "::1", "", "", "a,b", "name ", "name",
          "192.168.000.001"},
         {"Server01", "host.example", "::1", "", "a,b", "name ", "name"},
         {"10.0.0.1", "192.168.000.001"}},
        // Both ends of the alphabet, in either case first.
        {"Z and z", {"ZED.example", "zed.example", "Zed.Example"}, {"ZED.example"}, {}},
        {"z and Z", {"zz", "ZZ", "zZ"}, {"zz"}, {}},
        {"A and a", {"Alpha", "alpha", "ALPHA"}, {"Alpha"}, {}},
        {"a and A", {"a", "A"}, {"a"}, {}},
        // The characters just outside A-Z and their partners 32 places on
        // are no letters: '@' and '`', '[' and '{'.
        {"@ is not `", {"h@st", "h`st"}, {"h@st", "h`st"}, {}},
        {"[ is not {", {"h[st", "h{st"}, {"h[st", "h{st"}, {}},
        // Non-ASCII letters are not folded: "Été" and "été" in UTF-8 are
        // two names; "ÉTé" differs from the first only in the ASCII T.
        {"UTF-8 letters",
         {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\xa9"},
         {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HostLists lists;
        for (const std::string& value : c.values) addHost(lists, value);
        EXPECT_EQ(lists.names, c.names);
        EXPECT_EQ(lists.addresses, c.addresses);
    }
}

}  // namespace
}  // namespace kelvo
