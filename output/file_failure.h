// What a step reports when a system call on one of its files fails: the
// step's failure, with the system's text for the name the user knows the
// file by (as given on the command line, or the name of one of the
// program's own files). Made before a step that must allocate nothing when
// it fails (anything past the output pair's commit point): the failure then
// only moves the name into its problem.
#pragma once

#include <string>
#include <utility>

#include "report/problem.h"

namespace kelvo {

class FileFailure {
public:
    explicit FileFailure(const Failure& failure, std::string name = {}) : failure_(&failure) {
        detail_.fileName = std::move(name);
    }

    // The problem for the system's error number error. Once: the name moves
    // into it; allocates nothing.
    Problem with(int error) {
        detail_.systemError = error;
        return Problem(*failure_, std::move(detail_));
    }

private:
    const Failure* failure_;
    FailureDetail detail_;
};

}  // namespace kelvo
