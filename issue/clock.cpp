// The time of the run. The test build links tests/seams/clock_from_environment.cpp
// in place of this file.
#include <ctime>

#include "issue/validity.h"

namespace kelvo {

int64_t timeOfRun() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace kelvo
