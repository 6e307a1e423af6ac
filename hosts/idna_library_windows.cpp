// libidn2 on Windows: libidn2-0.dll, and the libunistring DLL it imports,
// beside the executable. Loaded by full path, with the DLL's own folder and
// System32 as the only places its imports are searched for (the standard
// search order would try the current folder and every folder on PATH).
#ifdef _WIN32

#include "hosts/idna_library.h"

#include <windows.h>

#include <string>

namespace kelvo {

namespace {

constexpr wchar_t kLibraryName[] = L"libidn2-0.dll";
// The longest path Windows has (\\?\ paths), in characters.
constexpr DWORD kLongestPath = 32768;

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) return "?";
    std::string converted(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(), size, nullptr,
                        nullptr);
    return converted;
}

std::string systemText(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(error);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    return utf8(message);
}

// The folder of the running executable, with its final backslash; empty when
// the system cannot say.
std::wstring programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= kLongestPath) return {};
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

template <class Call>
bool find(HMODULE library, const char* name, Call& call) {
    call = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return call != nullptr;
}

Outcome<IdnaCalls, std::string> loadIdnaLibrary() {
    const std::wstring folder = programFolder();
    if (folder.empty()) return std::string("the program's own folder cannot be determined");
    const std::wstring path = folder + kLibraryName;
    // Stays loaded for the rest of the process.
    const HMODULE library = LoadLibraryExW(path.c_str(), nullptr,
                                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr)
        return "the IDNA library " + utf8(path) + " cannot be loaded: " + systemText(GetLastError());
    IdnaCalls calls{};
    if (!find(library, "idn2_to_ascii_8z", calls.toAscii) || !find(library, "idn2_free", calls.release) ||
        !find(library, "idn2_strerror", calls.errorText))
        return "the IDNA library " + utf8(path) + " lacks a function: " + systemText(GetLastError());
    return calls;
}

}  // namespace

Outcome<IdnaCalls, std::string> idnaCalls() {
    static const Outcome<IdnaCalls, std::string> calls = loadIdnaLibrary();
    return calls;
}

}  // namespace kelvo

#endif  // _WIN32
