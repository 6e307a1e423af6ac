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

#ifdef KELVO_ALLOCATION_FAILURES
// Allocation-failure test build only: allocations are counted per phase, so
// that the sweep can name one before, inside or after key generation, or
// inside the CA's signature (counted apart from the rest).
enum class AllocationPhase { kSetup, kKeyGeneration, kRest, kCaSignature };
void enterAllocationPhase(AllocationPhase phase);
#endif

}  // namespace kelvo
