// The console channels: standard output for the banner and the result,
// errorChannel (a library stream on standard error) for progress and failures.
#pragma once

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

// Prints "message  (code)" on errorChannel and gives the code back.
int reportFailure(const Failure& failure);

// Prints "Out of memory" and then the failure line, on errorChannel or, when
// memory ran out before it existed, on plain standard error; gives the code.
int reportOutOfMemory(const Failure& failure);

// Dumps the library's queued error records on errorChannel, emptying the queue.
void printErrorRecords();

// Prints "file: system error text" on plain standard error for the current
// error number, as the C runtime's system-error report does.
void reportSystemError(const char* fileName);

}  // namespace kelvo
