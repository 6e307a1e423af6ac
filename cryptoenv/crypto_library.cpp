#include "cryptoenv/crypto_library.h"

#include <cstdlib>

#include <openssl/crypto.h>

namespace kelvo {

UI_METHOD* consoleUiMethod = nullptr;

namespace {

// The library's hooks also pass the caller's source file and line.
void* heapAllocate(size_t size, const char*, int) { return std::malloc(size); }
void* heapReallocate(void* block, size_t size, const char*, int) { return std::realloc(block, size); }
void heapFree(void* block, const char*, int) { std::free(block); }

// The default method is looked up at each call, so a method installed by the
// library later is honoured.
int consoleUiOpen(UI* ui) { return UI_method_get_opener(UI_OpenSSL())(ui); }
int consoleUiWrite(UI* ui, UI_STRING* text) { return UI_method_get_writer(UI_OpenSSL())(ui, text); }
int consoleUiRead(UI* ui, UI_STRING* text) { return UI_method_get_reader(UI_OpenSSL())(ui, text); }
int consoleUiClose(UI* ui) { return UI_method_get_closer(UI_OpenSSL())(ui); }

void createConsoleUiMethod() {
    consoleUiMethod = UI_create_method("OpenSSL application user interface");
    UI_method_set_opener(consoleUiMethod, consoleUiOpen);
    UI_method_set_reader(consoleUiMethod, consoleUiRead);
    UI_method_set_writer(consoleUiMethod, consoleUiWrite);
    UI_method_set_closer(consoleUiMethod, consoleUiClose);
}

}  // namespace

void initializeCryptoLibrary() {
    static bool initialized = false;
    if (initialized) return;
    initialized = true;

    // Must precede every other library call: it is refused once the library
    // has allocated anything.
    CRYPTO_set_mem_functions(heapAllocate, heapReallocate, heapFree);
    // NO_LOAD_CONFIG: neither the library's default configuration file nor one
    // named by the environment is ever applied, also not by later lookups.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_ENGINE_ALL_BUILTIN |
                            OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    createConsoleUiMethod();
}

}  // namespace kelvo
