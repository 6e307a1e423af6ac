#include "cryptoenv/pass_phrase.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ui.h>

#include "app/console.h"
#include "cryptoenv/crypto_library.h"
#include "cryptoenv/ossl_ptr.h"

namespace kelvo {
namespace {

constexpr int kMinimumPassPhraseLength = 4;

// The library keeps an entry "redoable" after it refused one for its length,
// also when the console then reaches end of input; without a bound the
// prompt would repeat forever on a closed console.
constexpr int kMaximumEntries = 3;

}  // namespace

int passPhraseCallback(char* buffer, int size, int /*verify*/, void* /*callbackData*/) {
    UiPtr ui(UI_new_method(consoleUiMethod));
    if (!ui) return 0;
    OpensslStringPtr prompt(UI_construct_prompt(ui.get(), "pass phrase", nullptr));
    if (!prompt) {
        BIO_printf(errorChannel, "Out of memory\n");
        return 0;
    }
    UI_ctrl(ui.get(), UI_CTRL_PRINT_ERRORS, 1, nullptr, nullptr);

    int ok = UI_add_input_string(ui.get(), prompt.get(), 0, buffer, kMinimumPassPhraseLength, size - 1);
    if (ok >= 0) {
        int entries = 0;
        do {
            ok = UI_process(ui.get());
        } while (ok < 0 && ++entries < kMaximumEntries &&
                 UI_ctrl(ui.get(), UI_CTRL_IS_REDOABLE, 0, nullptr, nullptr) != 0);
    }
    if (ok >= 0) return static_cast<int>(std::strlen(buffer));

    if (ok == -2) {
        BIO_printf(errorChannel, "aborted!\n");
    } else {
        BIO_printf(errorChannel, "User interface error\n");
        ERR_print_errors(errorChannel);
    }
    OPENSSL_cleanse(buffer, static_cast<size_t>(size));
    return 0;
}

}  // namespace kelvo
