#pragma once

#include <cstddef>
#include <string>

#include "report/problem.h"

namespace kelvo {

// The longest key pass phrase that can open the key again: the library's
// PEM readers hand their pass-phrase callbacks a buffer of 1024 bytes, so a
// key protected with more could never be read.
inline constexpr size_t kKeyPassPhraseLimit = 1024;

// Refused, with a line saying why, when passPhrase cannot protect the key
// file. Nothing is cut silently.
Status checkKeyPassPhrase(const std::string& passPhrase);

// Pass-phrase callback for encrypted PEM reads: asks once on the console
// ("Enter pass phrase:", 4 characters at least, not echoed) and gives the
// length of the entry, or 0 when there is none. A refused entry is asked
// again a bounded number of times. callbackData, when not null, is the text
// of what the pass phrase opens ("Enter pass phrase for <it>:").
int passPhraseCallback(char* buffer, int size, int verify, void* callbackData);

}  // namespace kelvo
