/*
 * Works on names as text alone, without asking the system. A backslash separates, and a colon
 * marks a drive, only under kWindows; splitting, joining and the absolute test all rest on that. A
 * split without any folder gives ".", which joining drops again.
 */
#include "output/path_names.h"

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
    // Nine digits at most keep the sum below within int: 999999999 still fits. "0" passes, "01"
    // does not.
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
    // "C:x" depends on the drive's current folder, so only a separator in third place, as in
    // "C:\x", makes it absolute.
    return hasDrive(name, style) && name.size() >= 3 && isSeparator(name[2], style);
}

Split splitName(const std::string& name, Style style) {
    size_t slash = std::string::npos;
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
    // "/a/b" gives "/a" and "b"; "C:\a" has its slash at 2 and gives "C:\" and "a".
    return {name.substr(0, root ? slash + 1 : slash), name.substr(slash + 1)};
}

std::string joinName(const std::string& folder, const std::string& last, Style style) {
    if (folder.empty() || folder == ".") return last;
    const char end = folder.back();
    // A separator added after "C:" would turn the drive's current folder into its root.
    if (isSeparator(end, style) || (style == Style::kWindows && end == ':')) return folder + last;
    return folder + (style == Style::kWindows ? "\\" : "/") + last;
}

bool sameLastName(const std::string& first, const std::string& second, Style style) {
    return style == Style::kPosix ? first == second : ascii::equalIgnoringCase(first, second);
}

std::optional<int> ownDescriptorName(const std::string& name, Style style) {
    if (style != Style::kPosix) return std::nullopt;
    if (name == "/dev/stdin") return 0;
    if (name == "/dev/stdout") return 1;
    if (name == "/dev/stderr") return 2;
    for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = std::strlen(prefix);
        // The first matching prefix decides: "/dev/fd/3" gives 3, "/dev/fd/x" nothing.
        if (name.compare(0, length, prefix) == 0) return descriptorNumber(name.substr(length));
    }
    return std::nullopt;
}

}  // namespace kelvo::path
