// What the hostile tests and the allocation sweep share beyond the test
// support library: the CA they run under (RSA 2048, made once per process,
// so that a sweep's runs stay short) and a run of a sandbox's program as
// the path it was started by.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/run_checks.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_ca.h"

namespace kelvo::hostile {

using namespace kelvo::test;

const CaMaterial& caMaterial();

// The verdict on a run under caMaterial().
inline std::string judgeFiles(const ProcessResult& run, const OutputNames& names) {
    return test::judgeFiles(run, names, caMaterial());
}

// A run in the sandbox's work/, argv[0] the program's path.
ProcessRequest runIn(const Sandbox& sandbox, const std::vector<std::string>& args);

}  // namespace kelvo::hostile
