// Test build only, in place of output/folder_lock_wait.cpp:
// KELVO_TEST_LOCK_WAIT_MS sets how long a run waits for another run's
// folder lock, so that a test of the lock need not wait the whole time.
#include <cstdlib>

#include "output/folder_lock.h"

namespace kelvo {

std::chrono::milliseconds folderLockWait() {
    if (const char* wait = std::getenv("KELVO_TEST_LOCK_WAIT_MS")) return std::chrono::milliseconds(std::atol(wait));
    return kFolderLockWait;
}

}  // namespace kelvo
