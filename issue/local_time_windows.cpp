#include "issue/local_time.h"

#include <time.h>

namespace kelvo {

bool localTimeZone(std::time_t now, long& standardOffset) {
    // The runtime's variable: mingw-w64's msvcrt.dll import library has no
    // _get_timezone.
    _tzset();
    standardOffset = _timezone;
    std::tm local{};
    return _localtime64_s(&local, &now) == 0 && local.tm_isdst > 0;
}

}  // namespace kelvo
