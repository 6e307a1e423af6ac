#include "app/command_line.h"

#include <cstring>
#include <string>

#include "hosts/host_list.h"
#include "issue/pipeline.h"
#include "report/console.h"

namespace kelvo {
namespace {

// Overwrites a secret in the argument memory that other users read the
// process's command line from (ps, /proc/PID/cmdline), so that it shows
// blanks for the rest of the run. Its length still shows.
void blankArgument(char* argument) { std::memset(argument, ' ', std::strlen(argument)); }

// Applies a value option; false when name is not one.
bool applyValueOption(const char* name, char* value, Request& request) {
    if (std::strcmp(name, "-cert") == 0) {
        request.certificateFile = value;
    } else if (std::strcmp(name, "-key") == 0) {
        request.keyFile = value;
    } else if (std::strcmp(name, "-passwd") == 0) {
        request.passPhrase = value;
        blankArgument(value);
    } else if (std::strcmp(name, "-issuer") == 0) {
        request.issuerName = value;
    } else if (std::strcmp(name, "-host") == 0) {
        addHost(request.hosts, value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

CommandLine readCommandLine(int argc, char* argv[], Request& request) {
    const char* programName = argc > 0 ? argv[0] : "";
    for (int i = 1; i < argc; ++i) {
        // A value option takes the next argument whatever it looks like.
        if (i + 1 < argc && applyValueOption(argv[i], argv[i + 1], request)) {
            ++i;
            continue;
        }
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "-help") == 0) {
            printUsage(programName);
            return CommandLine::kHelp;
        }
        printRejectedArgument(argv[i], programName);
        return CommandLine::kRejected;
    }
    return CommandLine::kRun;
}

int runCommandLine(int argc, char* argv[]) {
    Request request;
    switch (readCommandLine(argc, argv, request)) {
        case CommandLine::kHelp: return kSuccess;
        case CommandLine::kRejected: return failure::kRejectedArgument.code;
        case CommandLine::kRun: break;
    }
    return issueCertificate(request);
}

}  // namespace kelvo
