// Where the process may load system libraries from. One implementation per
// platform (library_search_*.cpp).
#pragma once

namespace kelvo {

// Called first in main, before any call into a delay-loaded DLL. Windows:
// libraries loaded by name from now on, and their imports, come from the
// system folder only, never from the program's folder, the current one or
// PATH; the program's delay-loaded system DLLs (crypt32, iphlpapi) load
// from there on their first call. The IDNA DLLs, loaded by full path, are
// not affected. POSIX: nothing to do (the dynamic linker never searches the
// program's folder unless told to).
void restrictLibrarySearch();

}  // namespace kelvo
