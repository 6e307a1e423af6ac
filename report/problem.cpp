/*
 * Builds the details a failed step hands up with its failure; each factory sets only its own
 * fields and leaves the others at their empty defaults.
 */
#include "report/problem.h"

namespace kelvo {

FailureDetail FailureDetail::line(std::string text) {
    FailureDetail detail;
    detail.lines = std::move(text) + "\n";
    return detail;
}

FailureDetail FailureDetail::libraryErrors() {
    FailureDetail detail;
    detail.printLibraryErrors = true;
    return detail;
}

FailureDetail FailureDetail::systemErrorFor(std::string name, int error) {
    FailureDetail detail;
    detail.fileName = std::move(name);
    detail.systemError = error;
    return detail;
}

FailureDetail FailureDetail::withLibraryErrors() && {
    // Lines or a file name set earlier stay, and are printed before the library's records.
    printLibraryErrors = true;
    return std::move(*this);
}

Problem Problem::outOfMemory(const Failure& failure) {
    FailureDetail detail;
    detail.outOfMemory = true;
    return Problem(failure, std::move(detail));
}

}  // namespace kelvo
