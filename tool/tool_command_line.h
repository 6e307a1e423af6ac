// The companion's command line: a command, then its options; each command
// has its usage text and runs once. The main program's command line and
// contract are not touched.
#pragma once

namespace kelvo::tool {

// Runs the command the arguments name; gives the exit status (0 after a
// help request, the failure's code otherwise).
int runTool(int argc, char* argv[]);

}  // namespace kelvo::tool
