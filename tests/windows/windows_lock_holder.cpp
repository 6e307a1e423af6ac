// Another run's side of a folder lock, for the lock tests: a process (of
// this account, or of another one under its own Wine server) that holds a
// folder's lock, or tries to take it.
//
//   windows_lock_holder hold FOLDER MARKER   takes the lock, creates MARKER,
//                                            releases once MARKER is gone
//   windows_lock_holder try FOLDER MILLISECONDS
//
// Exit status: 0 taken (and released), 3 another run holds it after the
// wait, 1 any other failure (its error text on standard error), 2 usage.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>

#include "output/folder_lock.h"
#include "tests/support/problem_text.h"

namespace {

constexpr int kTaken = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kBusy = 3;

int take(const std::string& folder, std::chrono::milliseconds limit, std::unique_ptr<kelvo::FolderLock>& lock) {
    auto taken = kelvo::FolderLock::take(kelvo::fs::systemFileSystem(), folder, folder, limit);
    if (taken && *taken == nullptr) {
        std::fprintf(stderr, "%s: no lock file can be made there\n", folder.c_str());
        return kFailed;
    }
    if (taken) {
        lock = std::move(*taken);
        return kTaken;
    }
    const kelvo::FailureDetail& detail = taken.error().detail();
    if (detail.lines == kelvo::test::busyFolderLine(folder)) return kBusy;
    std::fprintf(stderr, "%s%s%s%s\n", detail.lines.c_str(), detail.fileName.c_str(),
                 detail.systemError != 0 ? ": " : "", detail.systemError != 0 ? std::strerror(detail.systemError) : "");
    return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return kUsage;
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    std::unique_ptr<kelvo::FolderLock> lock;
    if (mode == "try") return take(folder, std::chrono::milliseconds(std::atoi(argv[3])), lock);
    if (mode != "hold") return kUsage;

    const int taken = take(folder, std::chrono::seconds(30), lock);
    if (taken != kTaken) return taken;
    const std::string marker = argv[3];
    if (std::FILE* file = std::fopen(marker.c_str(), "w")) {
        std::fclose(file);
    } else {
        std::fprintf(stderr, "%s: %s\n", marker.c_str(), std::strerror(errno));
        return kFailed;
    }
    while (GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return kTaken;
}
