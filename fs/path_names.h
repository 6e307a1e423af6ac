// The pure logic of file names, for both kinds of separator: POSIX ("/")
// and Windows ("\" or "/", drive letters, case-insensitive names). Each
// platform uses its own style; tests check both on any platform.
#pragma once

#include <optional>
#include <string>

namespace kelvo::path {

enum class Style { kPosix, kWindows };

#ifdef _WIN32
inline constexpr Style kNative = Style::kWindows;
#else
inline constexpr Style kNative = Style::kPosix;
#endif

// "/x" on POSIX; "C:\x", "\\server\share\x" and "\x" (the current drive's
// root) on Windows: all independent of the current folder.
bool isAbsolute(const std::string& name, Style style = kNative);

// The folder part of a name ("." for a bare name; a root keeps its
// separator) and the last part.
struct Split {
    std::string folder;
    std::string last;
};
Split splitName(const std::string& name, Style style = kNative);

// folder joined with last, with one separator.
std::string joinName(const std::string& folder, const std::string& last, Style style = kNative);

// The last part of a name as the entry it creates is called: Windows drops
// trailing dots and blanks ("x.pem. " creates "x.pem"; "." and ".." stay
// what they are). POSIX keeps every byte.
std::string storedLastName(const std::string& last, Style style = kNative);

// True when two last parts of names in one folder name the same entry, by
// the rules that need no table of the system's: Windows compares the
// stored names ignoring the case of ASCII letters (the Windows file system
// compares beyond ASCII too: FileSystem::sameEntryName).
bool sameLastName(const std::string& first, const std::string& second, Style style = kNative);

// True when a Windows name reaches a stream of a file ("x.pem:s",
// "x.pem::$DATA") rather than the file: a colon anywhere beyond a drive
// ("C:") and a "\\?\" or "\\.\" prefix. POSIX names have no streams.
bool namesStream(const std::string& name, Style style = kNative);

// The drive's name of a folder reached through a drive's administrative
// share: "\\server\c$\x" gives "C:\x", "\\server\C$" gives "C:\"; empty
// for any other name. Whether server is this machine, and the share that
// drive, only the files can tell.
std::string driveOfAdministrativeShare(const std::string& name);

// The descriptor behind one of the names by which a POSIX process reaches
// its own open files: /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and
// /proc/self/fd/N. Writing to such a name means writing to that descriptor
// as it is open, never to the file behind it.
std::optional<int> ownDescriptorName(const std::string& name, Style style = kNative);

}  // namespace kelvo::path
