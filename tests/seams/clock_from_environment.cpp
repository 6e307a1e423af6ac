// Test build only, in place of issue/clock.cpp: KELVO_TEST_NOW (seconds
// since 1970-01-01 UTC) sets the time of the run, so that runs happen on
// chosen dates without touching the system clock.
#include <cstdlib>
#include <ctime>

#include "issue/validity.h"

namespace kelvo {

int64_t timeOfRun() {
    if (const char* now = std::getenv("KELVO_TEST_NOW"); now != nullptr && *now != '\0')
        return std::strtoll(now, nullptr, 10);
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace kelvo
