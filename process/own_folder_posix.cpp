// The executable's name from the process's own entry in /proc.
#include "process/own_folder.h"

#include <unistd.h>

#include <vector>

namespace kelvo {

bool programFolder(std::string& folder) {
    std::vector<char> path(4096);
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0 || static_cast<size_t>(length) >= path.size() - 1) return false;
    const std::string executable(path.data(), static_cast<size_t>(length));
    folder = executable.substr(0, executable.find_last_of('/') + 1);
    return true;
}

}  // namespace kelvo
