#pragma once

#include "hosts/host_list.h"

namespace kelvo {

class HostPlatform;

// The local machine's host names and IPv4 addresses, ending with
// "localhost" and "127.0.0.1". Never fails the run: problems are reported on
// the console and discovery goes on with what it found.
HostLists discoverLocalHosts();

// The same over the given platform calls.
HostLists discoverLocalHosts(HostPlatform& platform);

}  // namespace kelvo
