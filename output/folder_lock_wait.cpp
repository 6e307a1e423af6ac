// How long a run waits for the lock of a folder that another run writes.
// The test build links tests/seams/lock_wait_from_environment.cpp in place
// of this file.
#include "output/folder_lock.h"

namespace kelvo {

std::chrono::milliseconds folderLockWait() { return kFolderLockWait; }

}  // namespace kelvo
