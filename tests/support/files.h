// Files and text the test suites share: reading and writing files whole,
// private temporary folders, snapshots of a folder tree, and the CA
// settings file's text.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace kelvo::test {

namespace fs = std::filesystem;

// The bytes of a file; throws when it cannot be read.
std::string readFile(const fs::path& path);
// Replaces the file's content; throws when it cannot be written.
void writeFile(const fs::path& path, const std::string& content);

// A new, empty folder under the system's temporary folder, by its
// canonical path (the program names its own folder that way).
fs::path makeTemporaryDirectory(const std::string& prefix);

// Every file below root, by relative path, with its content; a folder
// appears with an empty content and a trailing "/".
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshotTree(const fs::path& root);

// One line per file added, removed or changed; empty when none was.
std::string describeChanges(const TreeSnapshot& before, const TreeSnapshot& after);

// Standard base64 on one line, with padding, as the settings file holds it.
std::string base64(const std::string& bytes);

// A settings file with both entries, as the deployment writes it.
std::string settingsText(const std::string& certificatePem, const std::string& keyPem);

// Permission bits of a file.
unsigned filePermissions(const fs::path& path);

// piece, times times over.
std::string repeated(const std::string& piece, size_t times);

// How often text occurs in haystack, without overlaps.
int countOccurrences(const std::string& haystack, const std::string& text);

// The last count lines of text, each with its line feed.
std::string lastLines(const std::string& text, size_t count);

// The lines of a PEM block's body after its first one, which holds
// structure that every key of the kind shares.
std::string pemBody(const std::string& pem);

// Text-mode output (every line ending in CRLF) with LF line ends; when a
// line ends otherwise, the text as it came behind "(not in text mode) ", so
// that no comparison with the expected text passes.
std::string textModeLines(const std::string& text);

}  // namespace kelvo::test
