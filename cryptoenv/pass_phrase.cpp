#include "cryptoenv/pass_phrase.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ui.h>

#include "cryptoenv/console_entry.h"
#include "cryptoenv/crypto_library.h"
#include "cryptoenv/ossl_ptr.h"
#include "report/console.h"

namespace kelvo {
namespace {

constexpr int kMinimumPassPhraseLength = 4;

// Refused entries are asked again, up to this many entries in all.
constexpr int kMaximumEntries = 3;

// file and function point at the library's static texts, which the queue
// keeps as pointers; data is the record's own copy.
struct ErrorRecord {
    unsigned long code;
    const char* file;
    const char* function;
    std::string data;
    int line;
};

void raiseAgain(const ErrorRecord& record) {
    ERR_new();
    ERR_set_debug(record.file, record.line, record.function);
    if (record.data.empty())
        ERR_set_error(ERR_GET_LIB(record.code), ERR_GET_REASON(record.code), nullptr);
    else
        ERR_set_error(ERR_GET_LIB(record.code), ERR_GET_REASON(record.code), "%s", record.data.c_str());
}

bool isRefusal(unsigned long code) {
    return ERR_GET_LIB(code) == ERR_LIB_UI &&
           (ERR_GET_REASON(code) == UI_R_RESULT_TOO_SMALL || ERR_GET_REASON(code) == UI_R_RESULT_TOO_LARGE);
}

// True when the failed processing refused the entry for its length, the
// only failure worth asking again for; the queue then holds just the
// library's reason, which the next processing shows before its prompt. The
// library's own "redoable" mark outlives a refused entry, so it cannot tell
// end of input after one. Otherwise the queue stays as it was.
bool keepOnlyRefusal() {
    std::vector<ErrorRecord> records;
    const char* file = nullptr;
    const char* function = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    for (unsigned long code; (code = ERR_get_error_all(&file, &line, &function, &data, &flags)) != 0;)
        records.push_back({code, file, function, data != nullptr && (flags & ERR_TXT_STRING) != 0 ? data : "", line});
    // The failed processing ends its records with its own; a refusal comes just before.
    const bool refused = records.size() >= 2 && isRefusal(records[records.size() - 2].code);
    if (refused) {
        raiseAgain(records[records.size() - 2]);
    } else {
        for (const ErrorRecord& record : records) raiseAgain(record);
    }
    return refused;
}

}  // namespace

Status checkKeyPassPhrase(const std::string& passPhrase) {
    if (passPhrase.size() <= kKeyPassPhraseLimit) return kSucceeded;
    const size_t length = passPhrase.size() > INT_MAX ? INT_MAX : passPhrase.size();
    return Problem(failure::kSaveKey, FailureDetail::line("the key pass phrase is limited to " +
                                                          std::to_string(kKeyPassPhraseLimit) +
                                                          " bytes, the most a key reader takes; this one has " +
                                                          std::to_string(length)));
}

bool TypedPassPhrase::useOtherForm() {
    if (otherFormInUse_ || entry_.empty()) return false;
    otherForm_ = entryInUtf8(entry_.c_str());
    otherFormInUse_ = !otherForm_.empty();
    return otherFormInUse_;
}

int passPhraseCallback(char* buffer, int size, int /*verify*/, void* callbackData) {
    auto* typed = static_cast<TypedPassPhrase*>(callbackData);
    if (typed != nullptr && typed->otherFormInUse_) {
        if (size <= 0 || typed->otherForm_.size() >= static_cast<size_t>(size)) return 0;
        std::memcpy(buffer, typed->otherForm_.c_str(), typed->otherForm_.size() + 1);
        return static_cast<int>(typed->otherForm_.size());
    }
    UiPtr ui(UI_new_method(consoleUiMethod));
    if (!ui) return 0;
    OpensslStringPtr prompt(UI_construct_prompt(ui.get(), "pass phrase", typed != nullptr ? typed->opens : nullptr));
    if (!prompt) {
        printPromptOutOfMemory();
        return 0;
    }
    UI_ctrl(ui.get(), UI_CTRL_PRINT_ERRORS, 1, nullptr, nullptr);

    int ok = UI_add_input_string(ui.get(), prompt.get(), 0, buffer, kMinimumPassPhraseLength, size - 1);
    if (ok >= 0) {
        int entries = 0;
        do {
            ok = UI_process(ui.get());
        } while (ok == -1 && ++entries < kMaximumEntries &&
                 UI_ctrl(ui.get(), UI_CTRL_IS_REDOABLE, 0, nullptr, nullptr) != 0 && keepOnlyRefusal());
    }
    if (ok >= 0) {
        if (typed != nullptr) typed->entry_ = buffer;
        return static_cast<int>(std::strlen(buffer));
    }

    if (ok == -2) {
        printPromptAborted();
    } else {
        printPromptFailed();
    }
    OPENSSL_cleanse(buffer, static_cast<size_t>(size));
    return 0;
}

}  // namespace kelvo
