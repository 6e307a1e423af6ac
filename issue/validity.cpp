#include "issue/validity.h"

#include <cstdlib>
#include <ctime>

namespace kelvo {

namespace {
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kDaysAtReference = 29338;  // from day 18384 (2020-05-02) to 2100-08-29
constexpr int64_t kReferenceDay = 18384;
constexpr int64_t kDaylightSavingShift = 3600;

// The zone's standard offset (seconds west of UTC) and whether daylight
// saving time is in effect at now; false and 0 where the runtime cannot say.
bool localTimeZone(std::time_t now, long& standardOffset) {
#ifdef _WIN32
    // The runtime's variable: mingw-w64's msvcrt.dll import library has no
    // _get_timezone.
    _tzset();
    standardOffset = _timezone;
    std::tm local{};
    return _localtime64_s(&local, &now) == 0 && local.tm_isdst > 0;
#else
    tzset();
    standardOffset = timezone;
    std::tm local{};
    return localtime_r(&now, &local) != nullptr && local.tm_isdst > 0;
#endif
}
}  // namespace

int32_t validityDaysAt(int64_t now, int64_t offset) {
    const int64_t localDay = (now - offset) / kSecondsPerDay;  // truncates toward zero
    return static_cast<int32_t>(kDaysAtReference - (localDay - kReferenceDay));
}

int64_t timeOfRun() {
#ifdef KELVO_TEST_SEAMS
    // Test build only: runs on chosen dates without touching the system clock.
    if (const char* now = std::getenv("KELVO_TEST_NOW"); now != nullptr && *now != '\0')
        return std::strtoll(now, nullptr, 10);
#endif
    return static_cast<int64_t>(std::time(nullptr));
}

int32_t computeValidityDays() {
    const auto now = static_cast<std::time_t>(timeOfRun());
    long standardOffset = 0;
    const bool daylightSaving = localTimeZone(now, standardOffset);
    int64_t offset = standardOffset;
    if (daylightSaving) offset -= kDaylightSavingShift;
    return validityDaysAt(static_cast<int64_t>(now), offset);
}

Status checkValidityEnd(int32_t validityDays) {
    if (validityDays > 0) return kSucceeded;
    return Problem(failure::kExpiryDayReached,
                   FailureDetail::line("certificates expire on 2100-08-29; the local date is that day or later"));
}

}  // namespace kelvo
