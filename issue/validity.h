// The validity period of issued certificates: they all expire on the local
// calendar day 2100-08-29.
#pragma once

#include <cstdint>

#include "report/problem.h"

namespace kelvo {

// Days from the local day that starts at (now - offset) to 2100-08-29.
// offset is the zone's offset from UTC in seconds, positive west of
// Greenwich, daylight saving already applied.
int32_t validityDaysAt(int64_t now, int64_t offset);

// The time of this run in seconds since 1970-01-01 UTC: the clock
// (issue/clock.cpp; the test build's seam sets it instead).
int64_t timeOfRun();

// validityDaysAt for the time of the run and the C runtime's local time zone.
int32_t computeValidityDays();

// Refused on or after the expiry day, with a line saying so: the
// certificate would end before it starts.
Status checkValidityEnd(int32_t validityDays);

}  // namespace kelvo
