// A step's problem in one line, for a test's message: its code, the lines
// that precede its failure line, and the system's text for its file.
#pragma once

#include <cstring>
#include <string>

#include "report/problem.h"

namespace kelvo::test {

inline std::string describe(const Status& problem) {
    if (!problem) return "no problem";
    const FailureDetail& detail = problem->detail();
    std::string text = std::to_string(problem->code()) + " " + detail.lines;
    if (detail.systemError != 0) text += detail.fileName + ": " + std::strerror(detail.systemError);
    return text;
}

// The line a run that found a folder's lock held gives before its failure
// line, the folder shown as shownAs.
inline std::string busyFolderLine(const std::string& shownAs) {
    return "another run of the program is using '" + shownAs + "'\n";
}

}  // namespace kelvo::test
