#pragma once

namespace kelvo {

// Reads the options, then runs issueCertificate once. Gives 0 after a help
// request, -1 after a rejected argument, otherwise the pipeline's result.
int runCommandLine(int argc, char* argv[]);

}  // namespace kelvo
