/*
 * Removes through the C library; the dropped result hides any failure.
 */
#include "process/file_removal.h"

#include <cstdio>

namespace kelvo {

void removeFileNow(const char* name) { std::remove(name); }

}  // namespace kelvo
