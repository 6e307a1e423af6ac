// Small file and text helpers shared by the end-to-end tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kelvo::e2e {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path);  // throws when unreadable
void writeFile(const fs::path& path, const std::string& content);

// A new, empty directory under the system's temporary directory, with its
// canonical path (the program names its own directory that way).
fs::path makeTemporaryDirectory(const std::string& prefix);

// Every regular file below root, by relative path, with its content; a
// directory appears with an empty content and a trailing "/".
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshotTree(const fs::path& root);

// One line per file added, removed or changed; empty when none was.
std::string describeChanges(const TreeSnapshot& before, const TreeSnapshot& after);

// Standard base64 on one line, as the CA settings file holds it.
std::string base64(const std::string& bytes);

// Permission bits of a file.
unsigned filePermissions(const fs::path& path);

// How often text occurs in haystack, without overlaps.
int countOccurrences(const std::string& haystack, const std::string& text);

}  // namespace kelvo::e2e
