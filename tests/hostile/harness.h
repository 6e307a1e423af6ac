// What the hostile tests and the allocation sweep share beyond the test
// support library: the CA they run under (RSA 2048, made once per process,
// so that a sweep's runs stay short) and a run of a sandbox's program as
// the path it was started by.
#pragma once

#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/run_checks.h"
#include "tests/support/sandbox.h"
#include "tests/support/test_ca.h"

namespace kelvo::hostile {

using namespace kelvo::test;

// The output names of a run, relative to the sandbox: a folder of their own,
// so that what else a run leaves there shows.
inline constexpr const char* kCertificate = "out/issued.crt";
inline constexpr const char* kKey = "out/issued_key.pem";

// Cases of another user run as root and start the program as nobody.
inline bool isRoot() { return geteuid() == 0; }
inline constexpr uid_t kNobody = 65534;
inline constexpr const char* kNeedsSecondUser = "needs a second user: runs as root, the program as nobody";

const CaMaterial& caMaterial();

// The verdict on a run under caMaterial().
inline std::string judgeFiles(const ProcessResult& run, const OutputNames& names) {
    return test::judgeFiles(run, names, caMaterial());
}

// Empty when the two names hold one pair: both old files (the earlier
// ones, unless others are given), or a certificate and the key that
// belongs to it.
std::string judgePair(const fs::path& certificate, const fs::path& key,
                      const std::string& oldCertificate = kEarlierCertificate, const std::string& oldKey = kEarlierKey);

// The names of the program's own files left in a folder, one a line.
std::string leftIn(const fs::path& folder);

// A run in the sandbox's work/, argv[0] the program's path.
ProcessRequest runIn(const Sandbox& sandbox, const std::vector<std::string>& args);

}  // namespace kelvo::hostile
