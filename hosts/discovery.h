#pragma once

namespace kelvo {

class HostPlatform;

// Adds the local machine's host names and IPv4 addresses to the host lists,
// ending with "localhost" and "127.0.0.1". Never fails the run: problems are
// reported on the console and discovery goes on with what it found.
void discoverLocalHosts();

// The same over the given platform calls.
void discoverLocalHosts(HostPlatform& platform);

}  // namespace kelvo
