#include "output/pending_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo {

namespace {

std::mutex& pendingMutex() {
    static std::mutex mutex;
    return mutex;
}

// Only touched with pendingMutex held.
std::vector<std::string>& pendingNames() {
    static std::vector<std::string> names;
    return names;
}

// Set once an interruption has begun to end the process.
std::atomic<bool> interrupted{false};

}  // namespace

InterruptionHold::InterruptionHold() { pendingMutex().lock(); }

InterruptionHold::~InterruptionHold() {
    pendingMutex().unlock();
    // An interruption that waited for this hold ends the process now: the
    // run must not go on to end as if nothing had come.
    while (interrupted.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void notePendingFile(const std::string& name) { pendingNames().push_back(name); }

void forgetPendingFile(const std::string& name) {
    auto& names = pendingNames();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

void removePendingFiles() {
    interrupted.store(true);
    // Never unlocked: the process ends right after this.
    pendingMutex().lock();
    for (const std::string& name : pendingNames()) std::remove(name.c_str());
}

}  // namespace kelvo
