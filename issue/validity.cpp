#include "issue/validity.h"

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

int32_t computeValidityDays() {
    const std::time_t now = std::time(nullptr);
    long standardOffset = 0;
    const bool daylightSaving = localTimeZone(now, standardOffset);
    int64_t offset = standardOffset;
    if (daylightSaving) offset -= kDaylightSavingShift;
    return validityDaysAt(static_cast<int64_t>(now), offset);
}

}  // namespace kelvo
