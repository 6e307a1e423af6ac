/*
 * Recognises a lone Ctrl+Z, and converts an entry from the console's input code page through
 * UTF-16 to UTF-8, returning empty text when a step fails.
 */
#include "cryptoenv/console_entry.h"

#include <cstring>
#include <string>
#include <string_view>

#include <windows.h>

namespace kelvo {

bool isEndOfInputEntry(const char* entry) { return std::strcmp(entry, "\x1a") == 0; }

SecureText entryInUtf8(const char* entry) {
    // The library's console reader reads with ReadConsoleA: the console's
    // input code page (0 without a console).
    const UINT codePage = GetConsoleCP();
    const size_t length = std::strlen(entry);
    // The upper bound also keeps the length within int for the cast below.
    if (codePage == 0 || codePage == CP_UTF8 || length == 0 || length > 4096) return {};
    const int entryLength = static_cast<int>(length);
    // Without a buffer this only measures; the flag makes undecodable bytes fail instead of being
    // replaced.
    const int wideLength = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, entry, entryLength, nullptr, 0);
    if (wideLength <= 0) return {};
    std::basic_string<wchar_t, std::char_traits<wchar_t>, SecureAllocator<wchar_t>> wide(
        static_cast<size_t>(wideLength), L'\0');
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, entry, entryLength, wide.data(), wideLength) != wideLength)
        return {};
    const int utf8Length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (utf8Length <= 0) return {};
    SecureText utf8(static_cast<size_t>(utf8Length), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, utf8.data(), utf8Length, nullptr, nullptr) !=
        utf8Length)
        return {};
    // ASCII comes back unchanged, so there is no other form; in code page 850, byte 82 becomes C3
    // A9 and is returned.
    if (std::string_view(utf8) == std::string_view(entry, length)) return {};
    return utf8;
}

}  // namespace kelvo
