// The sandbox every end-to-end test runs the program under test in,
// configured with the test run's CA.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "test_ca.h"

namespace kelvo::e2e {

// The program under test is the Windows program, run through Wine
// (scripts/build-windows.sh --test): named .exe, writing standard output in
// text mode and naming files by their Windows paths.
inline constexpr bool kWindowsProgram = KELVO_E2E_WINDOWS_PROGRAM != 0;

// The program built with its test seams; empty where there is none (the
// Windows program).
inline constexpr const char* kSeamsProgram = KELVO_SEAMS_PROGRAM_PATH;

ProgramUnderTest programUnderTest(const fs::path& path = KELVO_PROGRAM_PATH);

class Workspace : public Sandbox {
public:
    // Configured with the test CA's certificate and unencrypted key; holds
    // a copy of programPath, by default the program under test.
    explicit Workspace(const fs::path& programPath = KELVO_PROGRAM_PATH);
};

}  // namespace kelvo::e2e
