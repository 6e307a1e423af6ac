/*
 * Answers from the C library's zone state, which tzset must load before timezone is read.
 */
#include "issue/local_time.h"

namespace kelvo {

bool localTimeZone(std::time_t now, long& standardOffset) {
    tzset();
    standardOffset = timezone;
    std::tm local{};
    // A negative tm_isdst means unknown and counts as false.
    return localtime_r(&now, &local) != nullptr && local.tm_isdst > 0;
}

}  // namespace kelvo
