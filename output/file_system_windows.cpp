// rand_s, the runtime's interface to the system's random numbers: before
// any header that may bring in stdlib.h.
#define _CRT_RAND_S
#include "output/file_system.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

namespace kelvo::fs {

namespace {

constexpr const char* kSeparators = "\\/";

// The errno value for a Windows error, so that the runtime's system-error
// report names it as it does for the runtime's own file calls.
int errnoFromWindowsError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
        case ERROR_PRIVILEGE_NOT_HELD: return EPERM;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_PIPE_BUSY: return EBUSY;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_NOT_A_REPARSE_POINT: return EINVAL;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION: return ENOTSUP;
        default: return EIO;
    }
}

// Sets errno from the thread's last Windows error; always false, for returns.
bool failWithLastError() {
    errno = errnoFromWindowsError(GetLastError());
    return false;
}

HANDLE nativeHandle(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

struct LocalMemory {
    void* memory = nullptr;
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() { LocalFree(memory); }
};

// Every open in this file shares read, write and delete: the program renames
// and removes its own temporaries while they are open, and a plain write by
// the runtime lets others read the file meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens name for the given access without following a final symbolic link
// when noFollow; directories open as well.
HANDLE openName(const std::string& name, DWORD access, bool noFollow) {
    return CreateFileA(name.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
}

struct OwnedHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    explicit OwnedHandle(HANDLE h) : handle(h) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
    }
    bool valid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
};

bool isNotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::vector<unsigned char> currentUserSid() {
    std::vector<unsigned char> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    OwnedHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // asks for the size
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return sid;
    const PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(userSid);
    sid.assign(bytes, bytes + GetLengthSid(userSid));
    return sid;
}

// A protected DACL (nothing inherited from the folder) granting full control
// to the current user, SYSTEM and the Administrators group alone: the Windows
// form of a 0600 file, and the set that may read the machine's own keys
// anyway. Given to a key when it is created, so no other account can open it
// even for the moment before its first byte.
bool ownerOnlySecurity(LocalMemory& descriptor) {
    std::vector<unsigned char> user = currentUserSid();
    LocalMemory sidText;
    if (user.empty() || !ConvertSidToStringSidA(user.data(), reinterpret_cast<char**>(&sidText.memory)))
        return false;
    const std::string sddl = std::string("D:P(A;;FA;;;") + static_cast<const char*>(sidText.memory) +
                             ")(A;;FA;;;SY)(A;;FA;;;BA)";
    return ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor.memory, nullptr) != 0;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// True when every entry that grants something names the user, SYSTEM or the
// Administrators: the access list of an owner-only file. A missing (null)
// list grants everyone everything.
bool grantsOwnerOnly(const ACL* dacl) {
    if (dacl == nullptr) return false;
    std::vector<unsigned char> user = currentUserSid();
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, &entry)) return false;
        if (static_cast<const ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        const bool known = (!user.empty() && EqualSid(sid, user.data())) || isWellKnown(sid, WinLocalSystemSid) ||
                           isWellKnown(sid, WinBuiltinAdministratorsSid);
        if (!known) return false;
    }
    return true;
}

// The access list of an open file, owned by descriptor.
bool accessListOf(HANDLE handle, PACL& dacl, LocalMemory& descriptor) {
    const DWORD result = GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                         nullptr, &descriptor.memory);
    if (result == ERROR_SUCCESS) return true;
    errno = errnoFromWindowsError(result);
    return false;
}

bool sameEntries(const ACL* first, const ACL* second) {
    if (first == nullptr || second == nullptr) return first == second;
    if (first->AceCount != second->AceCount) return false;
    for (DWORD i = 0; i < first->AceCount; ++i) {
        void* a = nullptr;
        void* b = nullptr;
        if (!GetAce(const_cast<ACL*>(first), i, &a) || !GetAce(const_cast<ACL*>(second), i, &b)) return false;
        const WORD size = static_cast<const ACE_HEADER*>(a)->AceSize;
        if (size != static_cast<const ACE_HEADER*>(b)->AceSize || std::memcmp(a, b, size) != 0) return false;
    }
    return true;
}

// Sets an open file's access list and reads it back: Wine, which keeps
// permission bits only, turns any list it is given into one that lets
// everyone read, and a file that must stay owner-only must not be taken
// for one then.
bool setAccessList(HANDLE handle, PACL dacl, SECURITY_INFORMATION protection, bool ownerOnly) {
    const DWORD result =
        SetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | protection, nullptr, nullptr, dacl, nullptr);
    if (result != ERROR_SUCCESS) {
        errno = errnoFromWindowsError(result);
        return false;
    }
    if (!ownerOnly) return true;
    PACL now = nullptr;
    LocalMemory descriptor;
    if (!accessListOf(handle, now, descriptor)) return false;
    if (grantsOwnerOnly(now)) return true;
    errno = EPERM;
    return false;
}

// What an open file is: a disk file or folder, or a device or pipe (NUL,
// CON, a named pipe), which has no file number; a device is known by its
// name alone, which is the same in every folder.
bool fillStatus(HANDLE handle, const std::string& name, FileStatus& status) {
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        status.kind = FileKind::kOther;
        std::string folder, last;
        splitName(name, folder, last);
        for (char& c : last) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        status.volume = ~std::uint64_t{0};
        status.fileNumber = std::hash<std::string>{}(last);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return failWithLastError();
    status.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory : FileKind::kRegular;
    status.volume = info.dwVolumeSerialNumber;
    status.fileNumber = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // The permission bits stand for the access list: 0600 when it is an
    // owner-only one, which the output layer keeps for a key.
    status.mode = 0644;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (status.kind == FileKind::kRegular &&
        GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) == ERROR_SUCCESS) {
        if (grantsOwnerOnly(dacl)) status.mode = 0600;
        LocalFree(descriptor);
    }
    return true;
}

// Opens name to learn what it is; READ_CONTROL only where the access list
// allows it (the permission bits then read as not owner-only).
HANDLE openForStatus(const std::string& name, bool noFollow) {
    HANDLE handle = openName(name, FILE_READ_ATTRIBUTES | READ_CONTROL, noFollow);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        handle = openName(name, FILE_READ_ATTRIBUTES, noFollow);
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

std::string narrowName(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

std::wstring wideName(const std::string& narrow) {
    if (narrow.empty()) return {};
    const int size = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), wide.data(), size);
    return wide;
}

// The lock that marks a temporary file as a live run's: one byte far past
// any content, so that readers of the file (once it is in place, before
// its handle closes) never meet it, as they would a lock on the data.
constexpr DWORD kLockOffsetHigh = 0x3fffffff;
constexpr DWORD kLockOffsetLow = 0xffffffff;

}  // namespace

bool File::close() {
    if (handle_ == kClosed) return true;
    const BOOL closed = CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kClosed;
    return closed ? true : failWithLastError();
}

bool statusOf(const std::string& name, FileStatus& status) {
    status = FileStatus{};
    OwnedHandle itself(openForStatus(name, true));
    if (!itself.valid()) {
        if (isNotFound(GetLastError())) return true;
        return failWithLastError();
    }
    // Only symbolic links count as links; other reparse points (junctions,
    // placeholders of files kept elsewhere) are the file the system opens.
    status.isLink = isSymbolicLink(itself.handle);
    if (!status.isLink) return fillStatus(itself.handle, name, status);
    OwnedHandle followed(openForStatus(name, false));
    if (!followed.valid()) {
        // A dangling link: what it names does not exist yet.
        if (isNotFound(GetLastError())) return true;
        return failWithLastError();
    }
    return fillStatus(followed.handle, name, status);
}

bool readLink(const std::string& name, std::string& target) {
    OwnedHandle link(openName(name, FILE_READ_ATTRIBUTES, true));
    if (!link.valid()) return failWithLastError();
    std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD size = 0;
    if (!DeviceIoControl(link.handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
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
    std::wstring wide(path + data->PrintNameOffset / sizeof(WCHAR), data->PrintNameLength / sizeof(WCHAR));
    if (wide.empty()) {
        wide.assign(path + data->SubstituteNameOffset / sizeof(WCHAR),
                    data->SubstituteNameLength / sizeof(WCHAR));
        if ((data->Flags & kSymbolicLinkRelative) == 0 && wide.compare(0, 4, L"\\??\\") == 0) wide.erase(0, 4);
    }
    target = narrowName(wide);
    return true;
}

// "C:\x", "\\server\share\x" and "\x" (the current drive's root): all
// independent of the current folder.
bool isAbsolute(const std::string& name) {
    if (name.empty()) return false;
    if (name[0] == '\\' || name[0] == '/') return true;
    return name.size() >= 3 && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

void splitName(const std::string& name, std::string& folder, std::string& last) {
    const size_t slash = name.find_last_of(kSeparators);
    const size_t colon = name.size() >= 2 && name[1] == ':' ? 1 : std::string::npos;
    if (slash == std::string::npos) {
        // "C:name": the current folder of drive C.
        folder = colon == std::string::npos ? "." : name.substr(0, 2);
        last = name.substr(colon == std::string::npos ? 0 : 2);
        return;
    }
    // A root keeps its separator: "\" and "C:\" differ from "" and "C:".
    const bool root = slash == 0 || (colon == 1 && slash == 2);
    folder = name.substr(0, root ? slash + 1 : slash);
    last = name.substr(slash + 1);
}

std::string joinName(const std::string& folder, const std::string& last) {
    if (folder.empty() || folder == ".") return last;
    const char end = folder.back();
    return end == '\\' || end == '/' || end == ':' ? folder + last : folder + "\\" + last;
}

bool createNew(const std::string& name, bool ownerOnly, File& file) {
    // A shared file takes the folder's inherited access list, as any file a
    // program creates.
    LocalMemory descriptor;
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
    if (ownerOnly) {
        if (!ownerOnlySecurity(descriptor)) return failWithLastError();
        security.lpSecurityDescriptor = descriptor.memory;
    }
    // WRITE_DAC: copyAccess gives the file the access list of the one it
    // replaces through this handle.
    const HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, kShareAll, &security,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failWithLastError();
    file.adopt(reinterpret_cast<std::intptr_t>(handle));
    return true;
}

bool openForWriting(const std::string& name, File& file) {
    // With WRITE_DAC where the access list gives it (makeOwnerOnly needs it
    // for a key written in place), else for writing alone.
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        handle = CreateFileA(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failWithLastError();
    file.adopt(reinterpret_cast<std::intptr_t>(handle));
    return true;
}

bool writeAll(const File& file, const void* data, std::size_t size) {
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

bool truncateToZero(const File& file) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(nativeHandle(file), start, nullptr, FILE_BEGIN) || !SetEndOfFile(nativeHandle(file)))
        return failWithLastError();
    return true;
}

bool flushToDisk(const File& file) {
    // Devices and pipes keep nothing to flush; on a pipe the call would wait
    // until the reader has read everything.
    if (GetFileType(nativeHandle(file)) != FILE_TYPE_DISK) return true;
    return FlushFileBuffers(nativeHandle(file)) ? true : failWithLastError();
}

bool makeOwnerOnly(const File& file) {
    PACL current = nullptr;
    LocalMemory currentDescriptor;
    if (accessListOf(nativeHandle(file), current, currentDescriptor) && grantsOwnerOnly(current)) return true;
    LocalMemory descriptor;
    if (!ownerOnlySecurity(descriptor)) return failWithLastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.memory, &present, &dacl, &defaulted)) return failWithLastError();
    return setAccessList(nativeHandle(file), dacl, PROTECTED_DACL_SECURITY_INFORMATION, true);
}

bool isOwnerOnly(const FileStatus& status) { return (status.mode & 077) == 0; }

// The replaced file's access list (entries and whether it inherits) goes to
// the new file. A file that must be owner-only (a key) takes it only when it
// is an owner-only list itself, and keeps the one it was created with
// otherwise. The owner stays the user who ran the program.
bool copyAccess(const File& file, const std::string& replacedName, const FileStatus& replaced) {
    PACL dacl = nullptr;
    LocalMemory descriptor;
    const DWORD read = GetNamedSecurityInfoA(replacedName.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, &dacl, nullptr, &descriptor.memory);
    // An access list the user may not read stays where it is; the new file
    // keeps the one it was created with.
    if (read == ERROR_ACCESS_DENIED) return true;
    if (read != ERROR_SUCCESS) {
        errno = errnoFromWindowsError(read);
        return false;
    }
    const bool ownerOnly = isOwnerOnly(replaced);
    if (ownerOnly && !grantsOwnerOnly(dacl)) return true;
    PACL current = nullptr;
    LocalMemory currentDescriptor;
    if (accessListOf(nativeHandle(file), current, currentDescriptor) && sameEntries(current, dacl)) return true;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor.memory, &control, &revision)) return failWithLastError();
    return setAccessList(nativeHandle(file), dacl,
                         (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION,
                         ownerOnly);
}

bool tryLock(const File& file) {
    OVERLAPPED where{};
    where.Offset = kLockOffsetLow;
    where.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(nativeHandle(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
        return true;
    const DWORD error = GetLastError();
    errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : errnoFromWindowsError(error);
    return false;
}

// Windows has no sticky folders: whether a file may be replaced is a right
// on the file itself (delete) or its folder, which the move itself meets.
bool mayReplace(const std::string& /*folder*/, const FileStatus& /*target*/) { return true; }

// A folder's lock is a named mutex, not a lock on the folder: LockFileEx
// does not take a directory's handle. The name comes from the folder's
// volume serial number and file index, so every spelling of the folder
// (links, mounts, case) meets the same mutex. The system releases a mutex
// whose owner ended (the next wait reports it abandoned), so the lock never
// outlives its process. "Local\" holds it in the logon session, where the
// runs that share a console and a user's folders meet.
bool openFolder(const std::string& folder, File& file) {
    OwnedHandle directory(openName(folder, FILE_READ_ATTRIBUTES, false));
    if (!directory.valid()) return failWithLastError();
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(directory.handle, &info)) return failWithLastError();
    char name[96];
    std::snprintf(name, sizeof name, "Local\\kelvo_certificates-folder-%08lx-%08lx%08lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return failWithLastError();
    file.adopt(reinterpret_cast<std::intptr_t>(mutex));
    return true;
}

bool lockFolder(const File& folder, std::chrono::milliseconds limit) {
    const auto count = limit.count() < 0 ? 0 : limit.count();
    const DWORD wait = count >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(count);
    switch (WaitForSingleObject(nativeHandle(folder), wait)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its last owner ended without releasing it
            return true;
        case WAIT_TIMEOUT:
            errno = EWOULDBLOCK;
            return false;
        default: return failWithLastError();
    }
}

// Write-through: the call returns only once the move reached the disk, the
// counterpart of syncing the folder after rename.
bool replace(const std::string& from, const std::string& to) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    return failWithLastError();
}

// A file that another program holds open without letting it be deleted
// cannot be replaced, and a link made to it could not be removed again (the
// sharing mode covers every name of the file): it is refused before the link.
bool linkTo(const std::string& existing, const std::string& newName) {
    OwnedHandle probe(CreateFileA(existing.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!probe.valid()) return failWithLastError();
    if (CreateHardLinkA(newName.c_str(), existing.c_str(), nullptr)) return true;
    return failWithLastError();
}

bool removeName(const std::string& name) { return DeleteFileA(name.c_str()) ? true : failWithLastError(); }

bool openLeftover(const std::string& name, File& file) {
    // Every sharing mode: the live run that may own it holds it open for writing.
    const HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failWithLastError();
    file.adopt(reinterpret_cast<std::intptr_t>(handle));
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// The file system's own rule: an ordinal comparison that ignores case.
bool sameLastName(const std::string& first, const std::string& second) {
    const std::wstring a = wideName(first);
    const std::wstring b = wideName(second);
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

bool listFolder(const std::string& folder, std::vector<std::string>& names) {
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA(joinName(folder, "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;  // a root without entries
        return failWithLastError();
    }
    do {
        const std::string name = entry.cFileName;
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &entry));
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        errno = errnoFromWindowsError(error);
        return false;
    }
    return true;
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
