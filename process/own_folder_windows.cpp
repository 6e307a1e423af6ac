// The executable's name as the system loaded it, asked for in wide
// characters (a folder's name need not fit the code page) and as long as
// Windows allows.
#include "process/own_folder.h"

#include <windows.h>

namespace kelvo {

namespace {

// The longest name Windows has (\\?\ names), in characters.
constexpr DWORD kLongestName = 32768;

}  // namespace

bool programFolder(std::string& folder) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return false;
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= kLongestName) return false;
        path.resize(path.size() * 2);
    }
    path.resize(path.find_last_of(L"\\/") + 1);
    const int length = static_cast<int>(path.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    folder.assign(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), length, folder.data(), size, nullptr, nullptr);
    return true;
}

}  // namespace kelvo
