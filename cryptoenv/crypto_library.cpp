#include "cryptoenv/crypto_library.h"

#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "cryptoenv/console_entry.h"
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

// Reads with the default reader alone, into a scratch prompt of any length
// without text of its own: the outer prompt opened the console, and the
// prompt is shown before the wait for the entry.
UI_METHOD* entryUiMethod = nullptr;

void clearFreeEntry(char* entry) { OPENSSL_secure_clear_free(entry, BUFSIZ); }
using EntryPtr = std::unique_ptr<char, ReleaseWith<char, clearFreeEntry>>;

// The prompt is shown and the entry waited for by the process layer, which
// lets Ctrl+C cancel the entry while nothing is read yet; only then does the
// default reader read the line. The entry goes on to the library's own
// length check through the outer prompt.
int consoleUiRead(UI* ui, UI_STRING* text) {
    if (UI_get_string_type(text) != UIT_PROMPT || entryUiMethod == nullptr) return defaultUiRead(ui, text);
    // BUFSIZ: the most the default reader takes at once.
    EntryPtr entry(static_cast<char*>(OPENSSL_secure_zalloc(BUFSIZ)));
    UiPtr scratch(UI_new_method(entryUiMethod));
    if (!entry || !scratch || UI_add_input_string(scratch.get(), "", UI_get_input_flags(text), entry.get(), 0,
                                                  BUFSIZ - 1) < 0)
        return 0;
    int read = -2;
    if (beginPromptRead(UI_get0_output_string(text))) {
        // The scratch prompt's failure record would only repeat the outer one's.
        ERR_set_mark();
        read = UI_process(scratch.get());
        ERR_pop_to_mark();
    }
    if (endPromptRead() || read == -2) return -1;  // interrupted: the library reports -2
    if (read != 0 || isEndOfInputEntry(entry.get())) return 0;
    return UI_set_result(ui, text, entry.get()) >= 0 ? 1 : 0;
}
int consoleUiClose(UI* ui) { return UI_method_get_closer(UI_OpenSSL())(ui); }

void createConsoleUiMethod() {
    consoleUiMethod = UI_create_method("OpenSSL application user interface");
    UI_method_set_opener(consoleUiMethod, consoleUiOpen);
    UI_method_set_reader(consoleUiMethod, consoleUiRead);
    UI_method_set_writer(consoleUiMethod, consoleUiWrite);
    UI_method_set_closer(consoleUiMethod, consoleUiClose);
    entryUiMethod = UI_create_method("OpenSSL application entry reader");
    UI_method_set_reader(entryUiMethod, defaultUiRead);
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
