#pragma once

#include "issue/request.h"

namespace kelvo {

enum class CommandLine { kRun, kHelp, kRejected };

// Walks the arguments once, left to right, into request; prints the usage
// text (after the rejected argument's line) unless the run goes ahead.
// Each -passwd value is overwritten with blanks in argv once it is read.
CommandLine readCommandLine(int argc, char* argv[], Request& request);

// Reads the options, then runs issueCertificate once. Gives 0 after a help
// request, -1 after a rejected argument, otherwise the pipeline's result.
int runCommandLine(int argc, char* argv[]);

}  // namespace kelvo
