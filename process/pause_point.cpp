// The run's pause points do nothing in the program. The test build links
// tests/seams/pause_from_environment.cpp in place of this file.
#include "process/interruptions.h"

namespace kelvo {

void pauseAt(const char*) {}

}  // namespace kelvo
