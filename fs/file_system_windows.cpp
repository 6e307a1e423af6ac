// rand_s, the runtime's interface to the system's random numbers: before
// any header that may bring in stdlib.h.
#define _CRT_RAND_S
#include "fs/file_system.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>
#include <winioctl.h>

#include "fs/access_list_windows.h"
#include "fs/path_names.h"

namespace kelvo::fs {

namespace {

// The errno value for a Windows error, so that the runtime's system-error
// text names it as it does for the runtime's own file calls.
int errnoFromWindowsError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME: return ENOENT;
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;  // both read "The file name is too long."
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_DELETE_PENDING:
        case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
        case ERROR_PRIVILEGE_NOT_HELD: return EPERM;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_TOO_MANY_LINKS: return EMLINK;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_PIPE_BUSY: return EBUSY;
        case ERROR_NO_UNICODE_TRANSLATION: return EILSEQ;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_NOT_A_REPARSE_POINT: return EINVAL;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION: return ENOTSUP;
        default: return EIO;
    }
}

bool failWith(DWORD error) {
    errno = errnoFromWindowsError(error);
    return false;
}

// Sets errno from the thread's last Windows error; always false, for returns.
bool failWithLastError() { return failWith(GetLastError()); }

bool succeeded(DWORD result) { return result == ERROR_SUCCESS || failWith(result); }

HANDLE nativeHandle(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

bool adopt(HANDLE handle, File& file) {
    if (handle == INVALID_HANDLE_VALUE) return failWithLastError();
    file.adopt(reinterpret_cast<std::intptr_t>(handle));
    return true;
}

// Names are UTF-8 text in the program (its manifest makes that the code
// page too) and go to the wide-character calls, so that any name the file
// system holds can be reached whatever the code page.
bool wideName(const std::string& name, std::wstring& wide) {
    wide.clear();
    if (name.empty()) return true;
    const int length = static_cast<int>(name.size());
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), length, nullptr, 0);
    if (size == 0) return failWithLastError();
    wide.resize(static_cast<size_t>(size));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), length, wide.data(), size);
    return true;
}

std::string narrowName(const wchar_t* wide, size_t length) {
    if (length == 0) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

// Every open here shares read, write and delete: the program renames and
// removes its own files while they are open, a lock file is removed while
// others wait on it, and a plain write by the runtime lets others read the
// file meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens an existing name for the given access, folders too; a final
// symbolic link itself when noFollow.
HANDLE openExisting(const std::wstring& name, DWORD access, bool noFollow) {
    return CreateFileW(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

bool isNotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The system's full form of a name ("C:\x\nul" reads as "\\.\nul").
bool fullName(const std::wstring& name, std::wstring& full) {
    DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    for (;;) {
        if (size == 0) return failWithLastError();
        full.resize(size);
        const DWORD length = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
        if (length < size) {
            full.resize(length);
            return true;
        }
        size = length;  // the name changed meanwhile: the size it needs now
    }
}

// Longest full name the calls take without "\\?\" before it (MAX_PATH,
// less room for the 8.3 name CreateDirectoryW keeps for a folder), the
// longest part the file systems Windows ships keep (NTFS, ReFS, FAT32,
// exFAT: 255 UTF-16 units) and the longest name any call takes.
constexpr size_t kClassicNameLimit = MAX_PATH - 12;
constexpr size_t kLongestPart = 255;
constexpr size_t kLongestName = 32767;

bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.compare(0, wcslen(prefix), prefix) == 0; }

// A name as the wide-character calls take it. A name whose full form is
// longer than MAX_PATH goes as "\\?\" and its full form: the calls then
// take up to 32,767 characters whatever the system's LongPathsEnabled
// policy ("Maximum Path Length Limitation" in "Naming Files, Paths, and
// Namespaces"). The full form already is what the system would have made
// of the name (separators, "." and "..", trailing dots and blanks:
// GetFullPathNameW), which it no longer does to a "\\?\" name. A name too
// long even so fails as too long, never as missing.
bool nativeName(const std::string& name, std::wstring& native) {
    if (!wideName(name, native)) return false;
    if (native.empty()) return true;
    std::wstring full;
    if (!fullName(native, full)) return false;
    size_t part = 0;
    for (const wchar_t c : full) {
        part = (c == L'\\') ? 0 : part + 1;
        if (part > kLongestPart) break;
    }
    if (part > kLongestPart || full.size() > kLongestName) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (full.size() < kClassicNameLimit || startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return true;
    native = startsWith(full, L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
    return true;
}

// The device a name reaches as the system reads it (NUL, CON, COM1, a pipe
// "\\.\pipe\p"), upper-cased without the "\\.\"; empty for a name of the
// file system. Known without opening it: opening a device or a pipe can
// wait, or take the place of the client its server waits for.
std::wstring deviceOf(const std::wstring& full) {
    if (full.compare(0, 4, L"\\\\.\\") != 0) return {};
    const std::wstring device = full.substr(4);
    // "\\.\C:\x" is a file through the device namespace; "\\.\C:" the volume itself.
    if (device.size() > 2 && device[1] == L':' && (device[2] == L'\\' || device[2] == L'/')) return {};
    std::wstring upper = device;
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    return upper;
}

// A device is known by its name alone, which is the same in every folder.
void fillDevice(const std::wstring& device, FileStatus& status) {
    status.kind = FileKind::kOther;
    status.identity = {~std::uint64_t{0}, std::hash<std::wstring>{}(device)};
}

// The file's identity: the 128-bit file number of FILE_ID_INFO, which
// "uniquely identifies a file on a single computer" with the volume's
// serial number, where the file system gives it; else the 64-bit file
// index, which the documentation of BY_HANDLE_FILE_INFORMATION says ReFS
// does not keep unique and FAT may change. Where both exist they agree
// (NTFS: the 64-bit number in the low half), and the volume is the
// 32-bit serial number both report, so that one file reached through two
// names (a share of this machine and its drive) answers alike even when
// only one of the ways supports FILE_ID_INFO.
FileIdentity identityOf(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& info) {
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        FileIdentity identity;
        identity.volume = static_cast<std::uint32_t>(id.VolumeSerialNumber);
        std::memcpy(&identity.fileNumber, id.FileId.Identifier, 8);
        std::memcpy(&identity.fileNumberHigh, id.FileId.Identifier + 8, 8);
        // "For file systems that do not support a 128-bit file ID, this
        // field must be set to 0 and must be ignored" (FILE_ID_INFORMATION).
        if (identity.fileNumber != 0 || identity.fileNumberHigh != 0) return identity;
    }
    FileIdentity identity;
    identity.volume = info.dwVolumeSerialNumber;
    identity.fileNumber = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return identity;
}

// What an open disk file or folder is; a device or pipe reached through a
// name of the file system is one of kind kOther without a file number.
bool fillOpen(HANDLE handle, FileStatus& status) {
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        status.kind = FileKind::kOther;
        status.identity = {~std::uint64_t{0}, 0};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return failWithLastError();
    status.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory : FileKind::kRegular;
    status.identity = identityOf(handle, info);
    status.links = info.nNumberOfLinks;
    status.ownedByUser = ownerIsUser(windows::ownerSidText(handle), windows::userSidText(), windows::runsElevated());
    // The permission bits stand for the access list: 0600 for an owner-only
    // one, which the output layer keeps for a key.
    status.mode = 0644;
    PACL list = nullptr;
    windows::LocalMemory descriptor;
    if (status.kind == FileKind::kRegular && windows::accessListOf(handle, list, descriptor) == ERROR_SUCCESS &&
        windows::grantsOwnerOnly(list))
        status.mode = 0600;
    return true;
}

// Opens name to learn what it is; READ_CONTROL only where the access list
// allows it (the permission bits then read as not owner-only).
HANDLE openForStatus(const std::wstring& name, bool noFollow) {
    HANDLE handle = openExisting(name, FILE_READ_ATTRIBUTES | READ_CONTROL, noFollow);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        handle = openExisting(name, FILE_READ_ATTRIBUTES, noFollow);
    return handle;
}

bool isSymbolicLink(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    return GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && tag.ReparseTag == IO_REPARSE_TAG_SYMLINK;
}

// The symbolic-link form of the reparse data (the general structure is in
// the driver kit's headers only).
struct SymbolicLinkReparseData {
    ULONG ReparseTag;
    USHORT ReparseDataLength;
    USHORT Reserved;
    USHORT SubstituteNameOffset;
    USHORT SubstituteNameLength;
    USHORT PrintNameOffset;
    USHORT PrintNameLength;
    ULONG Flags;
    WCHAR PathBuffer[1];
};
constexpr ULONG kSymbolicLinkRelative = 1;

// The lock of a lock file: one byte far past any content, so that reading
// and writing the record at the start of the file never meets it.
constexpr DWORD kLockOffsetHigh = 0x3fffffff;
constexpr DWORD kLockOffsetLow = 0xffffffff;

// Strips the "\\?\" that GetFinalPathNameByHandleW puts before a name:
// "\\?\C:\x" is "C:\x", "\\?\UNC\server\share" is "\\server\share".
std::wstring withoutLongPrefix(const std::wstring& name) {
    if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + name.substr(8);
    if (name.compare(0, 4, L"\\\\?\\") == 0) return name.substr(4);
    return name;
}

// The name GetFinalPathNameByHandleW gives an open file, "\\?\" and all.
bool finalName(HANDLE handle, std::wstring& name) {
    name.assign(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
        if (length == 0) return failWithLastError();
        if (length < name.size()) {
            name.resize(length);
            return true;
        }
        name.resize(length);  // the size it needs, the terminator included
    }
}

// Scanners, indexers, backup and sync agents open a file that was just
// written for a moment, and Windows refuses to replace, move, link or
// remove a file that is open without delete sharing (MoveFileExW refuses
// even with it). Such a step is tried again for about 2 s on the two
// errors a holder causes, as Go's and npm's file code do; a holder that
// stays longer fails it with "Permission denied", as before.
constexpr std::chrono::milliseconds kPatience{2000};

template <typename Attempt>
DWORD patiently(Attempt attempt) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::chrono::milliseconds pause{5};
    for (;;) {
        const DWORD error = attempt();
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
            std::chrono::steady_clock::now() + pause > deadline)
            return error;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds{100});
    }
}

// FileRenameInfoEx and its flags (Windows 10 1607): Debian's mingw-w64
// headers declare them only behind a version test that is never true.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS

// FILE_RENAME_INFO as FileRenameInfoEx reads it: Flags in place of the
// ReplaceIfExists of FileRenameInfo.
struct RenameInformation {
    DWORD Flags;
    HANDLE RootDirectory;
    DWORD FileNameLength;  // bytes, without the terminator
    WCHAR FileName[1];
};

// Moves from over to with POSIX semantics: "allow replacing a file even if
// there are existing handles to it; existing handles to the replaced file
// continue to be valid" (FILE_RENAME_INFORMATION, FILE_RENAME_POSIX_SEMANTICS
// with FILE_RENAME_REPLACE_IF_EXISTS). FileName is the target's name as a
// full name, RootDirectory null (FILE_RENAME_INFO). ERROR_SUCCESS or the
// Windows error; ERROR_INVALID_PARAMETER and its kin where the system or
// the volume (FAT, older Windows, Wine) has no such rename.
DWORD renameReplacingOpenTarget(const std::wstring& from, const std::wstring& to) {
    std::wstring target;
    if (!fullName(to, target)) return ERROR_INVALID_NAME;
    // The link itself when from is one, as MoveFileExW moves it.
    const HANDLE handle = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    File source;
    source.adopt(reinterpret_cast<std::intptr_t>(handle));
    const size_t nameBytes = target.size() * sizeof(WCHAR);
    const size_t size = offsetof(RenameInformation, FileName) + nameBytes + sizeof(WCHAR);
    std::vector<std::uintptr_t> buffer(size / sizeof(std::uintptr_t) + 1);  // aligned for the handle inside
    auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
    rename->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, target.c_str(), nameBytes + sizeof(WCHAR));
    if (SetFileInformationByHandle(handle, kFileRenameInfoEx, rename, static_cast<DWORD>(size)))
        return ERROR_SUCCESS;
    return GetLastError();
}

bool meansNotSupported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

// One try: the POSIX-semantics rename, else MoveFileExW. Its
// MOVEFILE_WRITE_THROUGH promises only that "a move performed as a copy
// and delete operation is flushed to disk before the function returns";
// a rename within one volume is made durable by flushFolder.
DWORD renameOnce(const std::wstring& from, const std::wstring& to) {
    const DWORD error = renameReplacingOpenTarget(from, to);
    if (!meansNotSupported(error)) return error;
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? ERROR_SUCCESS
                                                                                                     : GetLastError();
}

class WindowsFileSystem final : public FileSystem {
public:
    bool status(const std::string& name, FileStatus& status) override {
        status = FileStatus{};
        std::wstring wide, full;
        if (!nativeName(name, wide) || !fullName(wide, full)) return false;
        if (const std::wstring device = deviceOf(full); !device.empty()) {
            fillDevice(device, status);
            return true;
        }
        File itself;
        if (!adopt(openForStatus(wide, true), itself)) return isNotFound(GetLastError());
        // Only symbolic links count as links; other reparse points (junctions,
        // placeholders of files kept elsewhere) are the file the system opens.
        status.isLink = isSymbolicLink(nativeHandle(itself));
        if (!status.isLink) return fillOpen(nativeHandle(itself), status);
        File followed;
        // A dangling link: what it names does not exist yet.
        if (!adopt(openForStatus(wide, false), followed)) return isNotFound(GetLastError());
        return fillOpen(nativeHandle(followed), status);
    }

    bool statusOf(const File& file, FileStatus& status) override {
        status = FileStatus{};
        return fillOpen(nativeHandle(file), status);
    }

    bool readLink(const std::string& name, std::string& target) override {
        std::wstring wide;
        File link;
        if (!nativeName(name, wide) || !adopt(openExisting(wide, FILE_READ_ATTRIBUTES, true), link)) return false;
        std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
        DWORD size = 0;
        if (!DeviceIoControl(nativeHandle(link), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                             static_cast<DWORD>(buffer.size()), &size, nullptr))
            return failWithLastError();
        const auto* data = reinterpret_cast<const SymbolicLinkReparseData*>(buffer.data());
        if (data->ReparseTag != IO_REPARSE_TAG_SYMLINK) {
            errno = EINVAL;  // as readlink reports a name that is no link
            return false;
        }
        const WCHAR* path = data->PathBuffer;
        // The print name is the target as the link's maker wrote it; the
        // substitute name is the system's form ("\??\C:\..."), used when no
        // print name was stored.
        std::wstring stored(path + data->PrintNameOffset / sizeof(WCHAR), data->PrintNameLength / sizeof(WCHAR));
        if (stored.empty()) {
            stored.assign(path + data->SubstituteNameOffset / sizeof(WCHAR),
                          data->SubstituteNameLength / sizeof(WCHAR));
            if ((data->Flags & kSymbolicLinkRelative) == 0 && stored.compare(0, 4, L"\\??\\") == 0) stored.erase(0, 4);
        }
        target = narrowName(stored.data(), stored.size());
        return true;
    }

    // The folder as the system names it once opened (GetFinalPathNameByHandleW):
    // links resolved and the case as stored, so that records of runs that
    // spelled one folder two ways name it alike (a run must know a folder
    // whose lock it holds). A drive's administrative share on this machine
    // ("\\localhost\c$\x") is named by the drive ("C:\x") when both are
    // the same folder: the final name keeps the share's form, which no
    // drive letter undoes.
    // The handle leaves out FILE_SHARE_DELETE: while it is open the folder
    // cannot be renamed, moved or removed, so its name keeps reaching it.
    bool holdFolder(const std::string& folder, const std::string& absolute, const FileIdentity& identity) override {
        if (const auto held = held_.find(folder); held != held_.end() && held->second.identity == identity) {
            ++held->second.holders;
            return true;
        }
        std::wstring wide;
        File opened;
        BY_HANDLE_FILE_INFORMATION info;
        if (!nativeName(absolute, wide) ||
            !adopt(CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                   opened) ||
            !GetFileInformationByHandle(nativeHandle(opened), &info))
            return false;
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            identityOf(nativeHandle(opened), info) != identity) {
            errno = ENOENT;  // the C runtime has no ESTALE
            return false;
        }
        held_[folder] = {std::move(opened), identity, 1};
        return true;
    }

    void releaseFolder(const std::string& folder) override {
        const auto held = held_.find(folder);
        if (held != held_.end() && --held->second.holders == 0) held_.erase(held);
    }

    bool absoluteName(const std::string& folder, std::string& absolute) override {
        std::wstring wide;
        File opened;
        if (!nativeName(folder, wide) || !adopt(openExisting(wide, FILE_READ_ATTRIBUTES, false), opened)) return false;
        std::wstring resolved;
        if (!finalName(nativeHandle(opened), resolved)) {
            // Wine answers only for names up to MAX_PATH; the full name
            // then stands in (links and the stored case not resolved).
            if (GetLastError() != ERROR_MORE_DATA || !fullName(wide, resolved)) return false;
        }
        resolved = withoutLongPrefix(resolved);
        absolute = narrowName(resolved.data(), resolved.size());
        if (const std::string local = path::driveOfAdministrativeShare(absolute); !local.empty()) {
            std::wstring wideLocal;
            File there;
            BY_HANDLE_FILE_INFORMATION shared, direct;
            if (nativeName(local, wideLocal) && adopt(openExisting(wideLocal, FILE_READ_ATTRIBUTES, false), there) &&
                GetFileInformationByHandle(nativeHandle(opened), &shared) &&
                GetFileInformationByHandle(nativeHandle(there), &direct) &&
                identityOf(nativeHandle(opened), shared) == identityOf(nativeHandle(there), direct))
                absolute = local;
        }
        return true;
    }

    bool createNew(const std::string& name, Access access, File& file) override {
        std::wstring wide;
        if (!nativeName(name, wide)) return false;
        // A shared file takes the folder's inherited access list, as any file
        // a program creates; a key is owner-only from its first moment.
        windows::LocalMemory descriptor;
        SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
        if (access == Access::kOwnerOnly) {
            if (!succeeded(windows::ownerOnlyDescriptor(descriptor))) return false;
            security.lpSecurityDescriptor = descriptor.get();
        }
        // WRITE_DAC: copyAccess gives the file the access list of the one it
        // replaces through this handle. OPEN_REPARSE_POINT: a link at the
        // name is a name that exists, never followed to create its target.
        return adopt(CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC, kShareAll,
                                 &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                     file);
    }

    bool openForWriting(const std::string& name, File& file) override {
        std::wstring wide;
        if (!nativeName(name, wide)) return false;
        // With WRITE_DAC where the access list gives it (makeOwnerOnly needs
        // it for a key written in place), else for writing alone.
        HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
                                    kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
            handle = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        return adopt(handle, file);
    }

    bool openRegularForWriting(const std::string& name, File& file) override {
        std::wstring wide;
        if (!nativeName(name, wide)) return false;
        // OPEN_REPARSE_POINT: a link at the name is opened itself, and then
        // refused, never followed.
        if (!adopt(CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                   file))
            return false;
        BY_HANDLE_FILE_INFORMATION information;
        if (GetFileType(nativeHandle(file)) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(nativeHandle(file), &information)) {
            file.close();
            errno = EINVAL;
            return false;
        }
        if ((information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0) return true;
        file.close();
        errno = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR : ELOOP;
        return false;
    }

    bool openForReading(const std::string& name, File& file) override {
        std::wstring wide, full;
        if (!nativeName(name, wide) || !fullName(wide, full)) return false;
        if (!deviceOf(full).empty()) {
            errno = EINVAL;  // never a file this program wrote, and it could wait
            return false;
        }
        if (!adopt(CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                   file))
            return false;
        if (GetFileType(nativeHandle(file)) == FILE_TYPE_DISK) return true;
        file.close();
        errno = EINVAL;
        return false;
    }

    // Names of descriptors the process already has are POSIX names.
    bool duplicate(int /*descriptor*/, File& /*file*/) override {
        errno = ENOTSUP;
        return false;
    }

    // Reads at offsets from the start, wherever the file pointer is: a
    // record is read after it was written through the same handle.
    bool read(const File& file, std::string& content, std::size_t limit) override {
        content.clear();
        // What is read may be secret (a settings file that holds the CA's
        // key, a key's old bytes): none of it stays behind on the stack.
        struct Buffer {
            char bytes[4096];
            ~Buffer() { SecureZeroMemory(bytes, sizeof bytes); }
        } buffer;
        std::uint64_t offset = 0;
        for (;;) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            if (!ReadFile(nativeHandle(file), buffer.bytes, sizeof buffer.bytes, &got, &at)) {
                // A synchronous read at an offset past the end fails with this.
                if (GetLastError() != ERROR_HANDLE_EOF) return failWithLastError();
                got = 0;
            }
            if (got == 0) return true;
            content.append(buffer.bytes, got);
            offset += got;
            if (content.size() > limit) {
                errno = EFBIG;
                return false;
            }
        }
    }

    bool write(const File& file, const void* data, std::size_t size) override {
        const char* next = static_cast<const char*>(data);
        while (size > 0) {
            const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!WriteFile(nativeHandle(file), next, chunk, &written, nullptr)) return failWithLastError();
            next += written;
            size -= written;
        }
        return true;
    }

    bool truncate(const File& file) override {
        const LARGE_INTEGER start{};
        if (!SetFilePointerEx(nativeHandle(file), start, nullptr, FILE_BEGIN) || !SetEndOfFile(nativeHandle(file)))
            return failWithLastError();
        return true;
    }

    // Windows has no call that starts writing a file back without waiting.
    void startFlush(const File& /*file*/) override {}

    bool flush(const File& file) override {
        // Devices and pipes keep nothing to flush; on a pipe the call would
        // wait until the reader has read everything.
        if (GetFileType(nativeHandle(file)) != FILE_TYPE_DISK) return true;
        return FlushFileBuffers(nativeHandle(file)) ? true : failWithLastError();
    }

    // Windows has no call that makes a folder's entries durable by
    // themselves. What it offers: FlushFileBuffers on a handle of the folder
    // (FILE_FLAG_BACKUP_SEMANTICS, and GENERIC_WRITE as the call wants),
    // which NTFS takes: "file data and metadata in the file cache will be
    // written, and the underlying storage is synchronized to flush its
    // cache" (NtFlushBuffersFileEx), the folder's entries being its
    // metadata. A volume that refuses it, or a folder this user may not
    // open for writing, is left to the file system (NTFS logs its metadata
    // changes in order and writes the log lazily; FAT keeps no log). Never
    // the whole volume: its flush writes every modified file on the volume,
    // every process's, which on a busy server stalls the run for seconds
    // and adds nothing for this folder's entries.
    bool flushFolder(const std::string& folder) override {
        std::wstring wide;
        if (!nativeName(folder, wide)) return false;
        File opened;
        if (!adopt(openExisting(wide, GENERIC_WRITE, false), opened)) {
            const DWORD error = GetLastError();
            return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || failWith(error);
        }
        if (!FlushFileBuffers(nativeHandle(opened))) {
            const DWORD error = GetLastError();
            if (error != ERROR_ACCESS_DENIED && !meansNotSupported(error)) return failWith(error);
        }
        return true;
    }

    bool keepsAccessLists(const std::string& folder, bool& keeps) override {
        std::wstring wide;
        File opened;
        if (!nativeName(folder, wide) || !adopt(openExisting(wide, FILE_READ_ATTRIBUTES, false), opened)) return false;
        DWORD flags = 0;
        if (!GetVolumeInformationByHandleW(nativeHandle(opened), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
            return failWithLastError();
        keeps = windows::keepsAccessLists(flags);
        return true;
    }

    bool copyAccess(const File& file, Access access, const std::string& replacedName,
                    const GivenAccess& /*given*/) override {
        std::wstring wide;
        return nativeName(replacedName, wide) &&
               succeeded(windows::copyAccessList(nativeHandle(file), wide, access == Access::kOwnerOnly));
    }

    bool makeOwnerOnly(const File& file) override { return succeeded(windows::makeOwnerOnly(nativeHandle(file))); }

    // Windows has no sticky folders (a folder's status has no such bit):
    // whether a file may be replaced is a right on the file itself
    // (delete) or its folder, which the move meets.

    bool rename(const std::string& from, const std::string& to) override {
        std::wstring wideFrom, wideTo;
        if (!nativeName(from, wideFrom) || !nativeName(to, wideTo)) return false;
        return succeeded(patiently([&] { return renameOnce(wideFrom, wideTo); }));
    }

    // A file that another program holds open without letting it be deleted
    // cannot be replaced, and a link made to it could not be removed again
    // (the sharing mode covers every name of the file): it is refused
    // before the link. A link that cannot be made for any other reason
    // than a missing file reads as "not supported", so that the caller
    // copies the file instead: besides FAT's "not supported", a folder
    // that a sync client keeps (OneDrive's known folders) refuses a link
    // with "access denied" or a cloud-file error, and a share or a file
    // system filter with errors of its own.
    bool link(const std::string& existing, const std::string& newName) override {
        std::wstring wideExisting, wideNew;
        if (!nativeName(existing, wideExisting) || !nativeName(newName, wideNew)) return false;
        File probe;
        const DWORD opened = patiently([&] {
            const HANDLE handle = CreateFileW(wideExisting.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle == INVALID_HANDLE_VALUE) return GetLastError();
            probe.adopt(reinterpret_cast<std::intptr_t>(handle));
            return static_cast<DWORD>(ERROR_SUCCESS);
        });
        if (opened != ERROR_SUCCESS) return failWith(opened);
        if (CreateHardLinkW(wideNew.c_str(), wideExisting.c_str(), nullptr)) return true;
        const DWORD error = GetLastError();
        return failWith(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? error : ERROR_NOT_SUPPORTED);
    }

    // A .old file a scanner still reads is removed once it lets go: a
    // commit that cannot clear its backups is not done.
    bool remove(const std::string& name) override {
        std::wstring wide;
        if (!nativeName(name, wide)) return false;
        return succeeded(patiently([&] { return DeleteFileW(wide.c_str()) ? ERROR_SUCCESS : GetLastError(); }));
    }

    // Not FILE_FLAG_DELETE_ON_CLOSE: the lock file holds the commit record,
    // which must outlive a run that is ended during its commit, for the
    // next run to complete or undo it.
    bool openLockFile(const std::string& name, File& file) override {
        std::wstring wide;
        if (!nativeName(name, wide)) return false;
        windows::LocalMemory descriptor;
        if (!succeeded(windows::ownerOnlyDescriptor(descriptor))) return false;
        SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
        const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, &security,
                                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            // A folder at that name cannot be opened for writing, as on POSIX.
            const DWORD error = GetLastError();
            const DWORD attributes = GetFileAttributesW(wide.c_str());
            if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                errno = EISDIR;
                return false;
            }
            return failWith(error);
        }
        File opened;
        opened.adopt(reinterpret_cast<std::intptr_t>(handle));
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(handle, &info)) return failWithLastError();
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            errno = ELOOP;  // as O_NOFOLLOW reports a link
            return false;
        }
        file = std::move(opened);
        return true;
    }

    bool tryLock(const File& file) override {
        OVERLAPPED where{};
        where.Offset = kLockOffsetLow;
        where.OffsetHigh = kLockOffsetHigh;
        if (!LockFileEx(nativeHandle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
            const DWORD error = GetLastError();
            if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
                errno = EWOULDBLOCK;
                return false;
            }
            return failWith(error);
        }
        // A lock file its last holder removed lingers, on some file systems,
        // until every handle to it closes, and cannot be opened meanwhile:
        // its lock is released, and the next try meets a new file.
        FILE_STANDARD_INFO standard{};
        if (GetFileInformationByHandleEx(nativeHandle(file), FileStandardInfo, &standard, sizeof standard) &&
            standard.DeletePending) {
            UnlockFileEx(nativeHandle(file), 0, 1, 0, &where);
            errno = EWOULDBLOCK;
            return false;
        }
        return true;
    }

    bool listFolder(const std::string& folder, std::vector<std::string>& names) override {
        std::wstring pattern;
        if (!nativeName(path::joinName(folder, "*"), pattern)) return false;
        WIN32_FIND_DATAW entry;
        const HANDLE search = FindFirstFileW(pattern.c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // a root without entries
            return failWithLastError();
        }
        do {
            const std::string name = narrowName(entry.cFileName, wcslen(entry.cFileName));
            if (name != "." && name != "..") names.push_back(name);
        } while (FindNextFileW(search, &entry));
        const DWORD error = GetLastError();
        FindClose(search);
        return error == ERROR_NO_MORE_FILES || failWith(error);
    }

    // The file system's own comparison of names beyond ASCII: NTFS and
    // the FAT family compare names upper-cased by one table, which
    // CompareStringOrdinal with case ignored applies ("ToUpperCase is done
    // on each string before doing the ordinal comparison", MS-UCODEREF
    // 3.1.5.5.1); trailing dots and blanks never reach the disk.
    bool sameEntryName(const std::string& first, const std::string& second) override {
        std::wstring a, b;
        if (!wideName(path::storedLastName(first, path::Style::kWindows), a) ||
            !wideName(path::storedLastName(second, path::Style::kWindows), b))
            return first == second;
        return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                    TRUE) == CSTR_EQUAL;
    }

    bool runsAsAdministrator() override { return windows::runsElevated(); }

    // The owner of a file is an account; messages name it as such.
    std::string describeOwner(const FileStatus&) override { return "another account"; }

private:
    struct Held {
        File handle;  // keeps the folder in place
        FileIdentity identity;
        int holders;  // locks of this process on the folder
    };
    std::map<std::string, Held> held_;  // folder as given
};

}  // namespace

bool File::close() {
    if (handle_ == kClosed) return true;
    const BOOL closed = CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kClosed;
    return closed ? true : failWithLastError();
}

FileSystem& systemFileSystem() {
    static WindowsFileSystem files;
    return files;
}

std::uint64_t randomNameBits() {
    unsigned int high = 0, low = 0;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) high = low = 0;
    // Without it the process number and clock still tell runs apart;
    // CREATE_NEW catches the rare repeat.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return ((static_cast<std::uint64_t>(high) << 32) | low) ^
           (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^ static_cast<std::uint64_t>(now);
}

}  // namespace kelvo::fs
