// What a console entry means beyond its text, one implementation per
// platform (console_entry_*.cpp).
#pragma once

#include "cryptoenv/secure_text.h"

namespace kelvo {

// True for an entry that is the console's end of input rather than text:
// Ctrl+Z alone at a Windows console, the rule its C runtime's text mode
// applies too. The library's console reader takes it for a one-character
// entry; the prompt ends instead. Never on a terminal, whose end of input
// fails the read itself.
bool isEndOfInputEntry(const char* entry);

// The entry's text as UTF-8 where the console gave it in another code page:
// a Windows console hands an entry over in its input code page, while the
// command line (-passwd) and a key protected on another machine take the
// same text in UTF-8. Empty where the entry has no other form: no console,
// a console that reads UTF-8 already, ASCII, bytes that are no text in
// that code page; always on POSIX, whose terminal gives the bytes typed.
SecureText entryInUtf8(const char* entry);

}  // namespace kelvo
