// A DLL that only reports that it was loaded: on loading it creates
// "<its own path>.loaded". tests/windows/windows_planted_files.sh plants copies of it
// where the crypto library would look for engines and providers, and, built
// with planted_system_module.def, beside the program under the names of
// system DLLs.
#include <windows.h>

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    const std::wstring marker = std::wstring(path, length) + L".loaded";
    const HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return TRUE;
}

// What the copies under a system DLL's name export for each function a
// program imports from it (planted_system_module.def): a program that loaded
// the copy runs on, and fails that call.
extern "C" DWORD WINAPI kelvoPlantedCall() { return ERROR_NOT_SUPPORTED; }
