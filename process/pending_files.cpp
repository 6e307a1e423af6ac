#include "process/pending_files.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "process/file_removal.h"
#include "process/interruptions.h"

namespace kelvo {

namespace {

std::timed_mutex& pendingMutex() {
    static std::timed_mutex mutex;
    return mutex;
}

// A free slot starts with its end. Changed only inside a hold; read by the
// handlers, which a hold keeps out.
char pendingNames[kPendingFileSlots][kPendingNameBytes];
// When each slot's name was noted, counted from 1.
unsigned long notedAt[kPendingFileSlots];
unsigned long notes = 0;

// Set once an interruption is being carried out.
std::atomic<bool> ending{false};

HoldObserver holdObserver = nullptr;
void* holdObserverContext = nullptr;

// Last noted, first visited: a run's staged files go before the journal
// that names them, and the lock goes last. No allocation: a handler runs it.
template <typename Visit>
void visitNewestFirst(Visit&& visit) {
    unsigned long below = ~0ul;
    for (;;) {
        int latest = -1;
        for (int i = 0; i < kPendingFileSlots; ++i) {
            if (pendingNames[i][0] == '\0' || notedAt[i] >= below) continue;
            if (latest < 0 || notedAt[i] > notedAt[latest]) latest = i;
        }
        if (latest < 0) return;
        visit(pendingNames[latest]);
        below = notedAt[latest];
    }
}

}  // namespace

InterruptionHold::InterruptionHold() {
    // An interruption taken before the hold ends the run before it, not
    // after what the hold protects.
    settleTakenInterruptions();
    holdBackInterruptions();
    pendingMutex().lock();
    if (holdObserver != nullptr) holdObserver(true, holdObserverContext);
}

InterruptionHold::~InterruptionHold() {
    if (holdObserver != nullptr) holdObserver(false, holdObserverContext);
    pendingMutex().unlock();
    letInterruptionsThrough();
    // The interruption now removes the files and ends the process: going on
    // would race it to the end.
    while (ending.load()) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool notePendingFile(const std::string& name) {
    if (name.empty() || name.size() >= static_cast<std::size_t>(kPendingNameBytes) ||
        name.find('\0') != std::string::npos)
        return false;
    for (int i = 0; i < kPendingFileSlots; ++i) {
        if (pendingNames[i][0] != '\0') continue;
        std::memcpy(pendingNames[i], name.c_str(), name.size() + 1);
        notedAt[i] = ++notes;
        return true;
    }
    return false;
}

void forgetPendingFile(const std::string& name) {
    if (name.empty()) return;
    for (char* slot : pendingNames)
        if (std::strcmp(slot, name.c_str()) == 0) slot[0] = '\0';
}

void removePendingFiles() {
    ending.store(true);
    // Never unlocked: the process ends right after this.
    pendingMutex().lock();
    removePendingFilesNow();
}

bool removePendingFilesWithin(std::chrono::milliseconds wait) {
    ending.store(true);
    // Never unlocked: the process ends right after this.
    if (!pendingMutex().try_lock_for(wait)) return false;
    removePendingFilesNow();
    return true;
}

void observeHolds(HoldObserver observer, void* context) {
    holdObserver = observer;
    holdObserverContext = context;
}

void visitPendingFiles(void (*visit)(const char* name, void* context), void* context) {
    visitNewestFirst([&](const char* name) { visit(name, context); });
}

void removePendingFilesNow() {
    visitNewestFirst([](const char* name) { removeFileNow(name); });
}

}  // namespace kelvo
