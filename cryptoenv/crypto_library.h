// One-time set-up of libcrypto and the console method used for pass phrases.
#pragma once

#include <openssl/ui.h>

namespace kelvo {

// The program's console user-interface method; every operation passes on to
// the library's default console method. Stays null if it could not be made,
// and the library then uses its default method.
extern UI_METHOD* consoleUiMethod;

// Installs the C runtime heap as the library's allocator, loads error texts,
// all ciphers and digests and the built-in engines, without reading any
// library configuration file, and creates consoleUiMethod. Runs its work
// once per process; has no failure path.
void initializeCryptoLibrary();

}  // namespace kelvo
