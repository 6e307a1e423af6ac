// The library's allocator, installed by initializeCryptoLibrary: the C
// runtime's heap. The allocation-failure test build links
// tests/seams/failing_heap.cpp in place of heap.cpp. The library's hooks
// also pass the caller's source file and line.
#pragma once

#include <cstddef>

namespace kelvo {

void* heapAllocate(std::size_t size, const char* file, int line);
void* heapReallocate(void* block, std::size_t size, const char* file, int line);
void heapFree(void* block, const char* file, int line);

}  // namespace kelvo
