// How a step that can fail says so, the one way every step above the
// operating system's seam uses: a step that gives nothing returns Status, a
// step that gives a value (a parser too) returns Outcome<T>; either holds
// the one Problem, handed up unchanged from where it happened to the
// reporter. Only the seam's own calls speak bool and errno (or a Windows
// error), and the step that makes them turns a failure into a Problem at
// once; above it error numbers travel inside this value, never in errno.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "report/result_codes.h"

namespace kelvo {

// What a failure line is preceded by, in this order: the step's own lines,
// the system's text for a file ("name: text", as the C runtime's perror
// words it), the library's queued error records.
struct FailureDetail {
    std::string lines;  // each ending with a line feed
    std::string fileName;
    int systemError = 0;  // the error number for fileName; 0: no such line
    bool printLibraryErrors = false;  // the library's queued error records
    bool outOfMemory = false;  // "Out of memory" first; set without allocating

    static FailureDetail line(std::string text);
    static FailureDetail libraryErrors();
    static FailureDetail systemErrorFor(std::string name, int error);
    FailureDetail withLibraryErrors() &&;
};

// What went wrong: the failure whose line and code end the run, with its
// detail. A step with result codes of its own that are only printed (the
// CA's signature) hands its failure up, and the stage that called it ends
// it with the stage's code (reportedAs).
class Problem {
public:
    Problem(const Failure& failure, FailureDetail detail = {})
        : failure_(&failure), detail_(std::move(detail)) {}
    // Memory ran out inside a step; allocates nothing.
    static Problem outOfMemory(const Failure& failure);

    // Unless failure is this problem's own (memory ran out in the step).
    Problem reportedAs(const Failure& failure) && {
        if (&failure != failure_) reportedAs_ = &failure;
        return std::move(*this);
    }

    const Failure& failure() const { return *failure_; }
    const FailureDetail& detail() const { return detail_; }
    // The failure whose code the run gives: null when it is failure() itself.
    const Failure* reportedAs() const { return reportedAs_; }
    int code() const { return (reportedAs_ != nullptr ? reportedAs_ : failure_)->code; }

private:
    const Failure* failure_;
    FailureDetail detail_;
    const Failure* reportedAs_ = nullptr;
};

// What a step that gives nothing back gives: no value when it succeeded.
using Status = std::optional<Problem>;
inline const Status kSucceeded{};

// A step's value, or what went wrong.
template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T&& value) : value_(std::move(value)) {}
    Outcome(const T& value) : value_(value) {}
    Outcome(Problem&& error) : error_(std::move(error)) {}
    Outcome(const Problem& error) : error_(error) {}

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    Problem& error() { return *error_; }
    const Problem& error() const { return *error_; }

private:
    std::optional<T> value_;
    std::optional<Problem> error_;
};

}  // namespace kelvo
