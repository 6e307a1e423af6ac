// The local time zone, as the C runtime of each platform gives it
// (local_time_posix.cpp, local_time_windows.cpp).
#pragma once

#include <ctime>

namespace kelvo {

// The zone's standard offset (seconds west of UTC) and whether daylight
// saving time is in effect at now; false and 0 where the runtime cannot say.
bool localTimeZone(std::time_t now, long& standardOffset);

}  // namespace kelvo
