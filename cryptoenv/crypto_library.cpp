#include "cryptoenv/crypto_library.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "cryptoenv/heap.h"
#include "cryptoenv/ossl_ptr.h"
#include "process/interruptions.h"

namespace kelvo {

UI_METHOD* consoleUiMethod = nullptr;

namespace {

// Enough for a settings file with a 16384-bit CA key and that key decoded;
// a larger secret falls back to the heap, still wiped when freed.
constexpr size_t kSecureHeapSize = 64 * 1024;
constexpr size_t kSecureHeapMinimum = 16;

// The default method is looked up at each call, so a method installed by the
// library later is honoured.
int consoleUiOpen(UI* ui) { return UI_method_get_opener(UI_OpenSSL())(ui); }
int consoleUiWrite(UI* ui, UI_STRING* text) { return UI_method_get_writer(UI_OpenSSL())(ui, text); }
int defaultUiRead(UI* ui, UI_STRING* text) { return UI_method_get_reader(UI_OpenSSL())(ui, text); }

#ifdef _WIN32
// Reads with the default reader alone (which shows the prompt), no session
// of its own (the outer prompt opened the console), any entry length.
UI_METHOD* entryUiMethod = nullptr;

// The Windows console's end of input: an entry that is Ctrl+Z alone, the
// rule its C runtime's text mode applies too.
constexpr const char* kEndOfInputEntry = "\x1a";

void clearFreeEntry(char* entry) { OPENSSL_secure_clear_free(entry, BUFSIZ); }
using EntryPtr = std::unique_ptr<char, ReleaseWith<char, clearFreeEntry>>;

// The library's console reader takes Ctrl+Z for a one-character entry,
// refuses it as too short and asks again. So the entry is read into a
// scratch prompt that takes any length, and only an entry that is not
// Ctrl+Z goes on to the library's own length check.
int readEntryUpToEndOfInput(UI* ui, UI_STRING* text) {
    if (UI_get_string_type(text) != UIT_PROMPT || entryUiMethod == nullptr) return defaultUiRead(ui, text);
    // BUFSIZ: the most the default reader takes at once.
    EntryPtr entry(static_cast<char*>(OPENSSL_secure_zalloc(BUFSIZ)));
    UiPtr scratch(UI_new_method(entryUiMethod));
    if (!entry || !scratch ||
        UI_add_input_string(scratch.get(), UI_get0_output_string(text), UI_get_input_flags(text), entry.get(), 0,
                            BUFSIZ - 1) < 0)
        return 0;
    // The scratch prompt's failure record would only repeat the outer one's.
    ERR_set_mark();
    const int read = UI_process(scratch.get());
    ERR_pop_to_mark();
    if (read == -2) return -1;  // interrupted
    if (read != 0 || std::strcmp(entry.get(), kEndOfInputEntry) == 0) return 0;
    return UI_set_result(ui, text, entry.get()) >= 0 ? 1 : 0;
}
#endif

// The default reader turns echo off while it reads; an interruption ends the
// process from another thread, which puts the console back as noted here.
int consoleUiRead(UI* ui, UI_STRING* text) {
    noteConsoleState();
#ifdef _WIN32
    const int result = readEntryUpToEndOfInput(ui, text);
#else
    const int result = defaultUiRead(ui, text);
#endif
    forgetConsoleState();
    return result;
}
int consoleUiClose(UI* ui) { return UI_method_get_closer(UI_OpenSSL())(ui); }

void createConsoleUiMethod() {
    consoleUiMethod = UI_create_method("OpenSSL application user interface");
    UI_method_set_opener(consoleUiMethod, consoleUiOpen);
    UI_method_set_reader(consoleUiMethod, consoleUiRead);
    UI_method_set_writer(consoleUiMethod, consoleUiWrite);
    UI_method_set_closer(consoleUiMethod, consoleUiClose);
#ifdef _WIN32
    entryUiMethod = UI_create_method("OpenSSL application entry reader");
    UI_method_set_reader(entryUiMethod, defaultUiRead);
#endif
}

}  // namespace

void initializeCryptoLibrary() {
    static bool initialized = false;
    if (initialized) return;
    initialized = true;

    // Must precede every other library call: it is refused once the library
    // has allocated anything.
    CRYPTO_set_mem_functions(heapAllocate, heapReallocate, heapFree);
    // The secure heap holds the CA key's text and private numbers: locked in
    // memory where the system allows it, and never in a core dump. Where it
    // cannot be set up (Windows, no mmap), secure allocations use the heap.
    CRYPTO_secure_malloc_init(kSecureHeapSize, kSecureHeapMinimum);
    // NO_LOAD_CONFIG: neither the library's default configuration file nor one
    // named by the environment is ever applied, also not by later lookups.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_ENGINE_ALL_BUILTIN |
                            OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    createConsoleUiMethod();
}

}  // namespace kelvo
