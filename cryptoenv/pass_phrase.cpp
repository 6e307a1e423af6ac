#include "cryptoenv/pass_phrase.h"

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ui.h>

#include "app/console.h"
#include "cryptoenv/crypto_library.h"
#include "cryptoenv/ossl_ptr.h"
#include "issue/result_codes.h"

namespace kelvo {
namespace {

constexpr int kMinimumPassPhraseLength = 4;

// Refused entries are asked again, up to this many entries in all.
constexpr int kMaximumEntries = 3;

// True when the failed processing refused the entry for its length, the
// only failure worth asking again for. The library's own "redoable" mark
// outlives a refused entry, so it would also ask again after end of input.
// The queue holds only this processing's records: each processing prints
// and so empties it first.
bool entryRefused() {
    const unsigned long first = ERR_peek_error();
    return ERR_GET_LIB(first) == ERR_LIB_UI &&
           (ERR_GET_REASON(first) == UI_R_RESULT_TOO_SMALL || ERR_GET_REASON(first) == UI_R_RESULT_TOO_LARGE);
}

}  // namespace

int checkKeyPassPhrase(const std::string& passPhrase) {
    if (passPhrase.size() <= kKeyPassPhraseLimit) return kSuccess;
    const size_t length = passPhrase.size() > INT_MAX ? INT_MAX : passPhrase.size();
    BIO_printf(errorChannel, "the key pass phrase is limited to %d bytes, the most a key reader takes; this one has %d\n",
               static_cast<int>(kKeyPassPhraseLimit), static_cast<int>(length));
    return reportFailure(failure::kSaveKey);
}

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
        } while (ok == -1 && ++entries < kMaximumEntries &&
                 UI_ctrl(ui.get(), UI_CTRL_IS_REDOABLE, 0, nullptr, nullptr) != 0 && entryRefused());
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
