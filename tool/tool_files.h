// The companion's files, through the file-system seam the main program's
// output uses (fs/file_system.h): small inputs read whole, and outputs
// written beside their name, flushed, then moved over it in one step, so
// that a name holds its old file or the whole new one, never a part. A
// file being written is noted for the interruption handler, which removes
// it at Ctrl+C or a termination signal.
#pragma once

#include <string>
#include <string_view>

#include "cryptoenv/secure_text.h"
#include "fs/file_system.h"
#include "report/problem.h"

namespace kelvo::tool {

// What an input may hold; more is no certificate, key or pass phrase.
inline constexpr size_t kInputLimit = 1024 * 1024;

// The whole file at name, a regular file (or a link to one) of at most
// kInputLimit bytes, in wiped memory (it may hold a key); failure with the
// line "<what> '<name>': <reason>".
Outcome<SecureText> readInputFile(const std::string& name, const Failure& failure, std::string_view what);

// One output: its name, its bytes and who may read it.
struct OutputFile {
    std::string name;
    std::string_view bytes;
    fs::Access access = fs::Access::kShared;
};

// Writes each file under a staged name beside it, flushes them all, then
// moves each over its name. A failure before the moves leaves every name
// as it was and no staged file; kWriteFile with the system's reason.
// An owner-only file is created owner-only (0600; on Windows an access list
// of the user, SYSTEM and Administrators) and never holds less protection
// while it is written.
Status writeOutputFiles(const OutputFile* files, size_t count);

// The staged name for a target, in the target's folder: ".<file>.<random>.new".
std::string stagedName(const std::string& target, std::uint64_t bits);

}  // namespace kelvo::tool
