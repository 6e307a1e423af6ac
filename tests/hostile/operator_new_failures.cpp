// Linked only into kelvo_certificates_allocfail: the program's global
// operator new and delete, every form, replaced by ones over malloc and
// free that count the allocations made while the run is inside the output
// pair's commit or inside the settlement of a dead run's journal, and make
// one of them fail as memory running out would (std::bad_alloc, or nothing
// for the nothrow forms).
//
// The two phases are bracketed through the linker's --wrap on their mangled
// names: both are called from another object file of the core library, so
// every call goes through the wrapper. Only the thread that entered a phase
// counts in it; the signal watcher's allocations never shift N, and
// neither do those of a test pause point that a sweep holds the run at.
//
// KELVO_FAIL_OPERATOR_NEW="commit:N" or "recovery:N" fails the Nth
// allocation of that phase, once; KELVO_OPERATOR_NEW_REPORT names a file
// that receives each phase's count and whether the failure was reached,
// rewritten as each phase ends and as the failure is reached (so that a run
// killed later still leaves it); KELVO_ALLOCATION_TRACE shows where the
// failing allocation was asked for.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define KELVO_CAN_TRACE_OPERATOR_NEW 1
#endif

#include "output/journal.h"
#include "output/output_pair.h"
#include "tests/seams/allocation_counts.h"

namespace {

enum Phase { kNoPhase = -1, kCommit = 0, kRecovery = 1, kPhaseCount = 2 };
constexpr const char* kPhaseNames[kPhaseCount] = {"commit", "recovery"};

unsigned long allocations[kPhaseCount] = {};
thread_local int currentPhase = kNoPhase;
int failingPhase = kNoPhase;
unsigned long failingAllocation = 0;
bool failureReached = false;
bool requestRead = false;

void readFailingAllocation() {
    requestRead = true;
    kelvo::test::readAllocationRequest("KELVO_FAIL_OPERATOR_NEW", kPhaseNames, kPhaseCount, failingPhase,
                                       failingAllocation);
}

// Written with the C library alone: its buffers come from malloc, never
// from the operators below.
void writeReport() {
    kelvo::test::writeAllocationCounts("KELVO_OPERATOR_NEW_REPORT", kPhaseNames, allocations, kPhaseCount,
                                       failureReached);
}

// Inside a phase on this thread (kNoPhase: outside every phase, for a
// while); a phase entered again inside itself (never today) counts on as
// the outer one.
class PhaseScope {
public:
    explicit PhaseScope(Phase phase) : outer_(currentPhase) {
        if (!requestRead) readFailingAllocation();
        if (outer_ == kNoPhase || phase == kNoPhase) currentPhase = phase;
    }
    ~PhaseScope() {
        const bool ended = currentPhase != kNoPhase && outer_ == kNoPhase;
        currentPhase = outer_;
        if (ended) writeReport();
    }
    PhaseScope(const PhaseScope&) = delete;
    PhaseScope& operator=(const PhaseScope&) = delete;

private:
    int outer_;
};

bool failThisAllocation() {
    if (currentPhase == kNoPhase) return false;
    const unsigned long index = ++allocations[currentPhase];
    if (currentPhase != failingPhase || index != failingAllocation) return false;
    failureReached = true;
    writeReport();
#ifdef KELVO_CAN_TRACE_OPERATOR_NEW
    if (std::getenv("KELVO_ALLOCATION_TRACE") != nullptr) __sanitizer_print_stack_trace();
#endif
    return true;
}

// malloc(0) may give nothing; operator new must give a unique block.
void* allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    void* block = nullptr;
    const std::size_t wanted = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    return posix_memalign(&block, wanted, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

void* allocateOrThrow(std::size_t size) {
    void* block = failThisAllocation() ? nullptr : allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* allocateAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
    void* block = failThisAllocation() ? nullptr : allocateAligned(size, alignment);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* allocateOrNothing(std::size_t size) noexcept { return failThisAllocation() ? nullptr : allocate(size); }

void* allocateAlignedOrNothing(std::size_t size, std::align_val_t alignment) noexcept {
    return failThisAllocation() ? nullptr : allocateAligned(size, alignment);
}

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNothing(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNothing(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAlignedOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAlignedOrNothing(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAlignedOrNothing(size, alignment);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }

// kelvo::OutputPair::commit(), kelvo::settleJournal(...) and
// kelvo::pauseAt(const char*), by their mangled names; `this` is a member
// function's first argument (after the address a returned Status is built
// at). The two that return a Status are named through the assembler: C
// linkage is for functions that return what C has.
kelvo::Status realCommit(kelvo::OutputPair* pair) __asm__("__real__ZN5kelvo10OutputPair6commitEv");
kelvo::Status wrappedCommit(kelvo::OutputPair* pair) __asm__("__wrap__ZN5kelvo10OutputPair6commitEv");
kelvo::Status realSettleJournal(kelvo::fs::FileSystem& files, const kelvo::FolderLock& here, kelvo::LockSet& locks)
    __asm__("__real__ZN5kelvo13settleJournalERNS_2fs10FileSystemERKNS_10FolderLockERNS_7LockSetE");
kelvo::Status wrappedSettleJournal(kelvo::fs::FileSystem& files, const kelvo::FolderLock& here, kelvo::LockSet& locks)
    __asm__("__wrap__ZN5kelvo13settleJournalERNS_2fs10FileSystemERKNS_10FolderLockERNS_7LockSetE");

kelvo::Status wrappedCommit(kelvo::OutputPair* pair) {
    const PhaseScope scope(kCommit);
    return realCommit(pair);
}

kelvo::Status wrappedSettleJournal(kelvo::fs::FileSystem& files, const kelvo::FolderLock& here, kelvo::LockSet& locks) {
    const PhaseScope scope(kRecovery);
    return realSettleJournal(files, here, locks);
}

extern "C" void __real__ZN5kelvo7pauseAtEPKc(const char* point);

extern "C" void __wrap__ZN5kelvo7pauseAtEPKc(const char* point) {
    const PhaseScope scope(kNoPhase);
    __real__ZN5kelvo7pauseAtEPKc(point);
}
