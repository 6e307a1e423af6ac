// What a console entry means beyond its text, one implementation per
// platform (console_entry_*.cpp).
#pragma once

namespace kelvo {

// True for an entry that is the console's end of input rather than text:
// Ctrl+Z alone at a Windows console, the rule its C runtime's text mode
// applies too. The library's console reader takes it for a one-character
// entry; the prompt ends instead. Never on a terminal, whose end of input
// fails the read itself.
bool isEndOfInputEntry(const char* entry);

}  // namespace kelvo
