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
// ignoring the case of the ASCII letters A to Z, is dropped and the first
// spelling stays. A name outside ASCII repeats another when both have one
// A-label form, whatever their letter case.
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
        // "Été", "été" and "ÉTé" in UTF-8: one A-label, one host.
        {"UTF-8 letters in any case",
         {"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\xa9"},
         {"\xc3\x89t\xc3\xa9"},
         {}},
        {"an A-label and its name, in either order",
         {"XN--bcher-kva.example", "b\xc3\xbc" "cher.example", "b\xc3\x9c" "CHER.example", "b\xc3\xbc" "cher.org",
          "xn--bcher-kva.ORG"},
         {"XN--bcher-kva.example", "b\xc3\xbc" "cher.org"},
         {}},
        // Non-transitional IDNA 2008: "ß" stays a letter, not "ss".
        {"sharp s is not ss", {"fa\xc3\x9f.example", "fass.example"}, {"fa\xc3\x9f.example", "fass.example"}, {}},
        // Names without an A-label form fold only ASCII letters: "a☃" and "A☃".
        {"no A-label form", {"a\xe2\x98\x83", "A\xe2\x98\x83", "\xc3\xa9\xff"}, {"a\xe2\x98\x83", "\xc3\xa9\xff"}, {}},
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
