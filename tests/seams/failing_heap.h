// The allocation-failure test build's heap (failing_heap.cpp, linked in
// place of cryptoenv/heap.cpp): allocations are counted per phase, so that
// the sweep can name one before, inside or after key generation, or inside
// the CA's signature (counted apart from the rest).
#pragma once

namespace kelvo {

enum class AllocationPhase { kSetup, kKeyGeneration, kRest, kCaSignature };
void enterAllocationPhase(AllocationPhase phase);

}  // namespace kelvo
