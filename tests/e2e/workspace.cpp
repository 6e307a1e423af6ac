/*
 * Adds the Wine launcher to the program description before the sandbox is built from it, then
 * configures the CA.
 */
#include "workspace.h"

namespace kelvo::e2e {

ProgramUnderTest programUnderTest(const fs::path& path) {
    ProgramUnderTest program{path, {}};
    // Both launcher macros must be defined in every build, since this branch is compiled even when
    // kWindowsProgram is false.
    if (kWindowsProgram) program.windowsLauncher = {KELVO_WINE, KELVO_RUN_AS_INVOKED};
    return program;
}

Workspace::Workspace(const fs::path& programPath) : Sandbox(programUnderTest(programPath)) {
    configureCa(testCa().certificatePem, testCa().keyPem);
}

}  // namespace kelvo::e2e
