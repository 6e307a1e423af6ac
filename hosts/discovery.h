#pragma once

#include <string>
#include <vector>

#include "hosts/host_list.h"
#include "hosts/platform.h"
#include "report/console.h"

namespace kelvo {

// One line for the console, with its line end.
struct Message {
    Channel channel;
    std::string text;

    bool operator==(const Message& other) const { return channel == other.channel && text == other.text; }
};

struct DiscoveredHosts {
    HostLists lists;
    std::vector<Message> messages;
};

// The machine's host names and IPv4 addresses as the identity gives them,
// ending with "localhost" and "127.0.0.1", and what the console says about
// the failures in it. Touches nothing outside its argument.
DiscoveredHosts discoverHosts(const MachineIdentity& identity);

// Reads the running machine's identity: the lists and the messages for the
// console. Never fails the run: discovery goes on with what it found.
DiscoveredHosts discoverLocalHosts();

}  // namespace kelvo
