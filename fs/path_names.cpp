/*
 * Takes path names apart, joins them and classifies them purely as text, without asking the file
 * system whether anything exists. Where a Style is passed, it decides which characters separate
 * and whether drives, streams or descriptor names apply. Splitting and joining are meant as a
 * pair: the folder forms that one produces are those the other treats specially. No state is kept
 * between calls.
 */
#include "fs/path_names.h"

#include <cstring>

#include "text/ascii.h"

namespace kelvo::path {

namespace {

bool isSeparator(char c, Style style) { return c == '/' || (style == Style::kWindows && c == '\\'); }

bool hasDrive(const std::string& name, Style style) {
    return style == Style::kWindows && name.size() >= 2 && name[1] == ':';
}

// The number that all of text is, without sign or leading zeros beyond one
// digit; nothing for anything else.
std::optional<int> descriptorNumber(const std::string& text) {
    // Nine digits at most keep the sum below within a 32-bit int: 999999999 fits, while ten digits
    // might not. "0" passes, "00" and "07" do not.
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    int number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

}  // namespace

bool isAbsolute(const std::string& name, Style style) {
    if (name.empty()) return false;
    if (isSeparator(name[0], style)) return true;
    // "C:\x" is absolute, but "C:x" is not, since it depends on the current folder of that drive.
    return hasDrive(name, style) && name.size() >= 3 && isSeparator(name[2], style);
}

Split splitName(const std::string& name, Style style) {
    size_t slash = std::string::npos;
    // The test runs before the decrement, so the unsigned index goes from size - 1 down to 0 and
    // an empty name skips the loop.
    for (size_t i = name.size(); i-- > 0;) {
        if (isSeparator(name[i], style)) {
            slash = i;
            break;
        }
    }
    const bool drive = hasDrive(name, style);
    if (slash == std::string::npos) {
        // "C:name": the current folder of drive C.
        if (drive) return {name.substr(0, 2), name.substr(2)};
        return {".", name};
    }
    // A root keeps its separator: "/" and "C:\" differ from "" and "C:".
    const bool root = slash == 0 || (drive && slash == 2);
    // "/usr/bin" gives "/usr" and "bin"; "C:\x" has its separator at 2 and gives "C:\" and "x". A
    // trailing separator leaves the last name empty.
    return {name.substr(0, root ? slash + 1 : slash), name.substr(slash + 1)};
}

std::string joinName(const std::string& folder, const std::string& last, Style style) {
    if (folder.empty() || folder == ".") return last;
    const char end = folder.back();
    // A separator after "C:" would turn the drive's current folder into its root.
    if (isSeparator(end, style) || (style == Style::kWindows && end == ':')) return folder + last;
    return folder + (style == Style::kWindows ? "\\" : "/") + last;
}

std::string storedLastName(const std::string& last, Style style) {
    // The dot names must leave here, as the trimming below would reduce them to nothing.
    if (style == Style::kPosix || last == "." || last == "..") return last;
    // Win32 name normalization: "If the path doesn't end in a separator,
    // all trailing periods and spaces are removed" (GetFullPathNameW does
    // it; only a "\\?\" name keeps them).
    size_t end = last.size();
    while (end > 0 && (last[end - 1] == '.' || last[end - 1] == ' ')) --end;
    return last.substr(0, end);
}

bool sameLastName(const std::string& first, const std::string& second, Style style) {
    if (style == Style::kPosix) return first == second;
    return ascii::equalIgnoringCase(storedLastName(first, style), storedLastName(second, style));
}

bool namesStream(const std::string& name, Style style) {
    if (style == Style::kPosix) return false;
    size_t from = 0;
    // "\\?\C:\x", "\\.\C:\x" and the system's own "\??\C:\x".
    for (const char* prefix : {R"(\\?\)", R"(\\.\)", R"(\??\)", "//?/", "//./"}) {
        if (name.compare(0, 4, prefix) == 0) {
            from = 4;
            break;
        }
    }
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Skips the drive's colon so that only a later one counts: "C:a" names no stream, "C:a:b"
    // does.
    if (name.size() >= from + 2 && letter(name[from]) && name[from + 1] == ':') from += 2;
    return name.find(':', from) != std::string::npos;
}

std::string driveOfAdministrativeShare(const std::string& name) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (name.size() < 3 || !separator(name[0]) || !separator(name[1])) return {};
    size_t share = 2;
    while (share < name.size() && !separator(name[share])) ++share;
    // For "\\h\c$\x" share is 3, the separator after the host, so the letter is at 4 and the '$'
    // at 5.
    if (share == 2 || name.size() < share + 3 || name[share + 2] != '$') return {};
    const char drive = name[share + 1];
    if (!((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z'))) return {};
    // The share name must end right after the '$', so "c$x" is refused.
    if (name.size() > share + 3 && !separator(name[share + 3])) return {};
    std::string local{static_cast<char>(drive >= 'a' ? drive - 'a' + 'A' : drive), ':', '\\'};
    if (name.size() > share + 4) local += name.substr(share + 4);
    return local;
}

std::optional<int> ownDescriptorName(const std::string& name, Style style) {
    if (style != Style::kPosix) return std::nullopt;
    if (name == "/dev/stdin") return 0;
    if (name == "/dev/stdout") return 1;
    if (name == "/dev/stderr") return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = std::strlen(prefix);
        // "/dev/fd/3" gives 3, while "/dev/fd/" and "/dev/fd/3/x" give nothing.
        if (name.compare(0, length, prefix) == 0) return descriptorNumber(name.substr(length));
    }
    return std::nullopt;
}

}  // namespace kelvo::path
