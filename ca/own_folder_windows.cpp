// The executable's name as the system loaded it.
#include "ca/own_folder.h"

#include <windows.h>

#include <vector>

namespace kelvo {

bool programFolder(std::string& folder) {
    std::vector<char> path(4096);
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return false;
    const std::string executable(path.data(), length);
    folder = executable.substr(0, executable.find_last_of("\\/") + 1);
    return true;
}

}  // namespace kelvo
