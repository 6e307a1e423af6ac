// The console channels: standard output for the banner and the result,
// errorChannel (a library stream on standard error) for progress and failures.
#pragma once

#include <string>
#include <string_view>

#include <openssl/bio.h>

#include "report/result_codes.h"

namespace kelvo {

// The two plain channels for messages that are not failure lines (host
// discovery's), written before errorChannel exists.
enum class Channel { kOutput, kError };
void printMessage(Channel channel, std::string_view text);

// Created once by the pipeline and kept for the whole process. It does not
// own standard error, and it switches the stream to untranslated line ends.
extern BIO* errorChannel;

// Creates errorChannel unless it exists; false when it cannot be created.
bool openErrorChannel();

// What a failing stage hands the reporter besides its result, printed in
// this order before the failure line: the stage's own lines, the system's
// text for a file ("name: text" on plain standard error, as the C runtime's
// system-error report writes it), the library's queued error records.
struct FailureDetail {
    std::string lines;  // each ending with a line feed
    std::string fileName;
    int systemError = 0;  // errno for fileName; 0: no such line
    bool errorRecords = false;

    static FailureDetail line(std::string text);
    static FailureDetail records();
    // The current errno, for name.
    static FailureDetail systemErrorFor(const std::string& name);
    FailureDetail andRecords() &&;
};

// Prints the detail and then "message  (code)" on errorChannel; gives the code.
int reportFailure(const Failure& failure, const FailureDetail& detail = {});

// Prints "Out of memory" and then the failure line, on errorChannel or, when
// memory ran out before it existed, on plain standard error; gives the code.
int reportOutOfMemory(const Failure& failure);

// Progress and prompt messages on errorChannel that are no failure line.
void printProgress(std::string_view text);

// Dumps the library's queued error records on errorChannel, emptying the
// queue: the one place that prints them.
void printErrorRecords();

}  // namespace kelvo
