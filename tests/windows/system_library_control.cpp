// Imports iphlpapi.dll and crypt32.dll at load time, as the program did
// before it delay-loaded them: the control case of the planted system DLLs
// in tests/windows/windows_planted_files.sh, which loads copies planted
// beside it where the system prefers them. Prints what the two calls return.
#include <winsock2.h>
#include <windows.h>

#include <iphlpapi.h>
#include <wincrypt.h>

#include <cstdio>

int main() {
    ULONG size = 0;
    const DWORD parameters = GetNetworkParams(nullptr, &size);
    const BOOL closed = CertCloseStore(nullptr, 0);
    std::printf("GetNetworkParams %lu, CertCloseStore %d\n", parameters, closed);
    return 0;
}
