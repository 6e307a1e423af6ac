#include "hosts/discovery.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "hosts/host_list.h"

namespace kelvo {

namespace {
constexpr size_t kHostNameBufferSize = 257;
}

void discoverLocalHosts() {
    char hostName[kHostNameBufferSize];
    std::memset(hostName, 0, sizeof hostName);
    if (gethostname(hostName, sizeof hostName) == 0) {
        addHost(hostName);
    } else {
        std::fprintf(stderr, "error on get hostname: (%d|%d)\n", errno, errno);
    }
    addHost("localhost");
    addHost("127.0.0.1");
}

}  // namespace kelvo
