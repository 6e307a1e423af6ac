#include "process/file_removal.h"

#include <climits>

#include <unistd.h>

#include "process/pending_files.h"

namespace kelvo {

// POSIX lets a system leave PATH_MAX undefined (no fixed limit); where it
// is defined, no longer name reaches a file.
#ifdef PATH_MAX
static_assert(PATH_MAX <= kPendingNameBytes, "a name the system accepts must fit a slot");
#endif

// unlink, not remove(): remove() is not async-signal-safe.
void removeFileNow(const char* name) { unlink(name); }

}  // namespace kelvo
