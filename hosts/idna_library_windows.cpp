// libidn2 on Windows: libidn2-0.dll, and the libunistring DLL it imports,
// beside the executable. Loaded by full path, with the DLL's own folder and
// System32 as the only places its imports are searched for (the standard
// search order would try the current folder and every folder on PATH).
#include "hosts/idna_library.h"

#include <windows.h>

#include <string>

#include "process/own_folder.h"

namespace kelvo {

namespace {

constexpr char kLibraryName[] = "libidn2-0.dll";

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring converted(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(), size);
    return converted;
}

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

template <class Call>
bool find(HMODULE library, const char* name, Call& call) {
    call = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return call != nullptr;
}

struct Loaded {
    IdnaCalls calls;
    std::string reason;  // empty: loaded
};

Loaded load() {
    std::string folder;
    if (!programFolder(folder)) return {{}, "the program's own folder cannot be determined"};
    const std::string name = folder + kLibraryName;
    // Stays loaded for the rest of the process.
    const HMODULE library = LoadLibraryExW(wide(name).c_str(), nullptr,
                                           LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr)
        return {{}, "the IDNA library " + name + " cannot be loaded: " + systemText(GetLastError())};
    IdnaCalls calls;
    if (!find(library, "idn2_to_ascii_8z", calls.toAscii) || !find(library, "idn2_free", calls.release) ||
        !find(library, "idn2_strerror", calls.errorText))
        return {{}, "the IDNA library " + name + " lacks a function: " + systemText(GetLastError())};
    return {calls, {}};
}

}  // namespace

bool idnaCalls(IdnaCalls& calls, std::string& reason) {
    static const Loaded loaded = load();
    calls = loaded.calls;
    reason = loaded.reason;
    return reason.empty();
}

}  // namespace kelvo

