#include "process/library_search.h"

#include <windows.h>

#include <delayimp.h>

namespace kelvo {

namespace {

// The delay-load helper asks this before it loads a DLL: loaded here from
// the system folder alone (LOAD_LIBRARY_SEARCH_SYSTEM32 covers the DLL's own
// imports too), whatever the process's search order. Null for any other
// notification, or when the system folder lacks it: the helper then tries
// LoadLibrary, which restrictLibrarySearch has limited to the same folder.
FARPROC WINAPI loadFromSystemFolder(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary || info == nullptr || info->szDll == nullptr) return nullptr;
    return reinterpret_cast<FARPROC>(LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

void restrictLibrarySearch() {
    // Windows 8 and later (Windows 7 with KB2533623); a failure leaves the
    // standard order to the calls that load by name, never to the
    // delay-loaded DLLs, which the hook below loads.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace kelvo

// Defined in this file, which main's call links in, so that the linker
// takes it before the runtime's empty default (declared in delayimp.h).
PfnDliHook __pfnDliNotifyHook2 = kelvo::loadFromSystemFolder;
