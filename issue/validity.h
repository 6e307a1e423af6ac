// The validity period of issued certificates: they all expire on the local
// calendar day 2100-08-29.
#pragma once

#include <cstdint>

namespace kelvo {

// Days from the local day that starts at (now - offset) to 2100-08-29.
// offset is the zone's offset from UTC in seconds, positive west of
// Greenwich, daylight saving already applied.
int32_t validityDaysAt(int64_t now, int64_t offset);

// validityDaysAt for the current time and the C runtime's local time zone.
int32_t computeValidityDays();

}  // namespace kelvo
