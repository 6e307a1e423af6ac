#include "hosts/host_list.h"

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

TEST(AddHost, SortsByFormAndDropsRepeatsIgnoringAsciiCase) {
    HostLists lists;
    for (const char* value : {"Server01", "10.0.0.1", "SERVER01", "10.0.0.1", "host.example",
                              "::1", "", "", "a,b", "name ", "name", "192.168.000.001"})
        addHost(lists, value);
    EXPECT_EQ(lists.names, (std::vector<std::string>{"Server01", "host.example", "::1", "", "a,b",
                                                     "name ", "name"}));
    EXPECT_EQ(lists.addresses, (std::vector<std::string>{"10.0.0.1", "192.168.000.001"}));
}

TEST(AddHost, FoldsOnlyAsciiLetters) {
    HostLists lists;
    addHost(lists, "\xc3\x89t\xc3\xa9");  // "Été" in UTF-8: no folding beyond A-Z
    addHost(lists, "\xc3\xa9t\xc3\xa9");
    addHost(lists, "\xc3\x89T\xc3\xa9");  // differs only in the ASCII T
    EXPECT_EQ(lists.names, (std::vector<std::string>{"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}));
}

}  // namespace
}  // namespace kelvo
