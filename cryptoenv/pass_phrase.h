#pragma once

namespace kelvo {

// Pass-phrase callback for encrypted PEM reads: asks once on the console
// ("Enter pass phrase:", 4 characters at least, not echoed) and gives the
// length of the entry, or 0 when there is none. A refused entry is asked
// again a bounded number of times.
int passPhraseCallback(char* buffer, int size, int verify, void* callbackData);

}  // namespace kelvo
