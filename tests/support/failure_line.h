// A failure line as the program prints it, taken from the result list.
#pragma once

#include <string>

#include "report/result_codes.h"

namespace kelvo::test {

// "message  (code)"; -10 has its own form, and -66 gives the first of its
// two failures.
inline std::string failureLine(const Failure& failure) {
    if (failure.code == kelvo::failure::kErrorChannel.code) return std::string(failure.message) + " (-10)";
    return std::string(failure.message) + "  (" + std::to_string(failure.code) + ")";
}

inline std::string failureLine(int code) {
    for (const Failure& result : kResults)
        if (result.code == code) return failureLine(result);
    return "no result " + std::to_string(code);
}

}  // namespace kelvo::test
