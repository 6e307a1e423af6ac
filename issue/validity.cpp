/*
 * Turns the time of the run into the number of local calendar days left until a fixed expiry day;
 * checkValidityEnd refuses a count of zero or below.
 */
#include "issue/validity.h"

#include <ctime>

#include "issue/local_time.h"

namespace kelvo {

namespace {
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysAtReference = 29338;  // from day 18384 (2020-05-02) to 2100-08-29
constexpr int64_t kReferenceDay = 18384;
constexpr int64_t kDaylightSavingShift = 3600;
}  // namespace

int32_t validityDaysAt(int64_t now, int64_t offset) {
    const int64_t localDay = (now - offset) / kSecondsPerDay;  // truncates toward zero
    // Local day 47721 gives 1, and day 47722, the expiry day itself, gives 0.
    return static_cast<int32_t>(kDaysAtReference - (localDay - kReferenceDay));
}

int32_t computeValidityDays() {
    const auto now = static_cast<std::time_t>(timeOfRun());
    long standardOffset = 0;
    const bool daylightSaving = localTimeZone(now, standardOffset);
    int64_t offset = standardOffset;
    // Offsets count positive to the west, so a clock put forward lowers them: 18000 becomes 14400.
    if (daylightSaving) offset -= kDaylightSavingShift;
    return validityDaysAt(static_cast<int64_t>(now), offset);
}

Status checkValidityEnd(int32_t validityDays) {
    if (validityDays > 0) return kSucceeded;
    return Problem(failure::kExpiryDayReached,
                   FailureDetail::line("certificates expire on 2100-08-29; the local date is that day or later"));
}

}  // namespace kelvo
