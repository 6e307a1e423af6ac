#include "process/stack_reserve.h"

namespace kelvo {

// The linker reserves the main thread's whole stack in the address space
// when the process starts (the image's stack reserve), so a later heap
// cannot take its room: nothing to do.
bool reserveStack(std::size_t) { return true; }

}  // namespace kelvo
