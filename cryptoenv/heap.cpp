/*
 * Forwards to the C runtime and ignores file and line; a failed allocation gives the caller null.
 */
#include "cryptoenv/heap.h"

#include <cstdlib>

namespace kelvo {

void* heapAllocate(std::size_t size, const char*, int) { return std::malloc(size); }
void* heapReallocate(void* block, std::size_t size, const char*, int) { return std::realloc(block, size); }
void heapFree(void* block, const char*, int) { std::free(block); }

}  // namespace kelvo
