// The library's allocator in the allocation-failure test build.
// KELVO_FAIL_ALLOCATION="phase:N" makes the Nth allocation or reallocation
// of that phase fail, once; KELVO_ALLOCATION_REPORT names a file that
// receives each phase's count at exit; KELVO_ALLOCATION_TRACE shows where
// the failing allocation was asked for. Counting per phase keeps N
// meaningful after key generation, whose own count varies from run to run.
#include "tests/seams/failing_heap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cryptoenv/heap.h"
#include "tests/seams/allocation_counts.h"

#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define KELVO_CAN_TRACE_ALLOCATIONS 1
#endif

namespace kelvo {

namespace {

constexpr const char* kPhaseNames[] = {"setup", "keygen", "rest", "casign"};
constexpr int kPhaseCount = 4;
unsigned long allocations[kPhaseCount] = {};
int currentPhase = 0;
int failingPhase = -1;
unsigned long failingAllocation = 0;
bool failureReached = false;

bool failThisAllocation() {
    const unsigned long index = ++allocations[currentPhase];
    if (currentPhase != failingPhase || index != failingAllocation) return false;
    failureReached = true;
#ifdef KELVO_CAN_TRACE_ALLOCATIONS
    if (std::getenv("KELVO_ALLOCATION_TRACE") != nullptr) __sanitizer_print_stack_trace();
#endif
    return true;
}

void readFailingAllocation() {
    test::readAllocationRequest("KELVO_FAIL_ALLOCATION", kPhaseNames, kPhaseCount, failingPhase, failingAllocation);
}

void writeAllocationReport() {
    test::writeAllocationCounts("KELVO_ALLOCATION_REPORT", kPhaseNames, allocations, kPhaseCount, failureReached);
}

// Reads the request as the process starts, before the library is set up;
// the report is written at exit, after the library's own clean-up.
const bool kSetUp = [] {
    readFailingAllocation();
    std::atexit(writeAllocationReport);
    return true;
}();

}  // namespace

void* heapAllocate(std::size_t size, const char*, int) { return failThisAllocation() ? nullptr : std::malloc(size); }
void* heapReallocate(void* block, std::size_t size, const char*, int) {
    return failThisAllocation() ? nullptr : std::realloc(block, size);
}
void heapFree(void* block, const char*, int) { std::free(block); }

void enterAllocationPhase(AllocationPhase phase) { currentPhase = static_cast<int>(phase); }

}  // namespace kelvo
