#include "output/pending_files.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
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

}  // namespace

InterruptionHold::InterruptionHold() { pendingMutex().lock(); }
InterruptionHold::~InterruptionHold() { pendingMutex().unlock(); }

void notePendingFile(const std::string& name) { pendingNames().push_back(name); }

void forgetPendingFile(const std::string& name) {
    auto& names = pendingNames();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

void removePendingFiles() {
    // Never unlocked: the process ends right after this.
    pendingMutex().lock();
    for (const std::string& name : pendingNames()) std::remove(name.c_str());
}

}  // namespace kelvo
