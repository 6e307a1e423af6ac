#pragma once

#include <cstddef>
#include <string>

#include "cryptoenv/secure_text.h"
#include "report/problem.h"

namespace kelvo {

// The longest key pass phrase that can open the key again: the library's
// PEM readers hand their pass-phrase callbacks a buffer of 1024 bytes, so a
// key protected with more could never be read.
inline constexpr size_t kKeyPassPhraseLimit = 1024;

// Refused, with a line saying why, when passPhrase cannot protect the key
// file. Nothing is cut silently.
Status checkKeyPassPhrase(const std::string& passPhrase);

// What a read hands passPhraseCallback (its callback data) to keep the
// entry typed at the prompt, wiped when this goes: a read that fails with
// it may try the entry's other form (entryInUtf8) without asking again.
class TypedPassPhrase {
public:
    explicit TypedPassPhrase(const char* named = nullptr) : opens(named) {}
    // What the pass phrase opens, named in the prompt; null: nothing named.
    const char* opens;

    // From now on the callback gives the entry's other form; false when the
    // entry has none (or nothing was typed), and then nothing changes.
    bool useOtherForm();

private:
    friend int passPhraseCallback(char* buffer, int size, int verify, void* callbackData);
    SecureText entry_;
    SecureText otherForm_;
    bool otherFormInUse_ = false;
};

// Pass-phrase callback for encrypted PEM reads: asks once on the console
// ("Enter pass phrase:", 4 characters at least, not echoed) and gives the
// length of the entry, or 0 when there is none. A refused entry is asked
// again a bounded number of times. With a TypedPassPhrase as callbackData
// the prompt names what the pass phrase opens, when it says ("Enter pass
// phrase for <it>:"), the entry is kept there, and once its other form is
// in use that form is given without asking.
int passPhraseCallback(char* buffer, int size, int verify, void* callbackData);

}  // namespace kelvo
