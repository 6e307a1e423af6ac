// The access lists of the output files on Windows: the owner-only list a
// key and a lock file are created with, and what the list of a replaced
// file passes on to the file that replaces it. Each call returns
// ERROR_SUCCESS or a Windows error, as the system's security calls do.
#pragma once

#include <string>

#include <windows.h>

namespace kelvo::fs::windows {

// Memory the system allocated with LocalAlloc (security descriptors, SID
// text), freed when this goes.
class LocalMemory {
public:
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() { LocalFree(memory_); }

    void* get() const { return memory_; }
    // For a call that allocates and hands the memory over.
    void** receive() { return &memory_; }

private:
    void* memory_ = nullptr;
};

// The text form ("S-1-5-21-...") of the SID of the account this process
// runs as; empty when the token cannot be read.
const std::string& userSidText();

// True when the process's token is elevated (TokenElevation): an
// administrator's run from an elevated console, or SYSTEM.
bool runsElevated();

// The text form of the owner's SID of an open file (its handle needs
// READ_CONTROL); empty when it cannot be read.
std::string ownerSidText(HANDLE file);

// Whether a volume with these file system flags (GetVolumeInformation*)
// keeps access lists: FILE_PERSISTENT_ACLS, "the volume
// preserves and enforces access control lists". FAT and exFAT do not.
inline bool keepsAccessLists(DWORD fileSystemFlags) { return (fileSystemFlags & FILE_PERSISTENT_ACLS) != 0; }

// A security descriptor with a protected list (nothing inherited from the
// folder) granting full control to the user, SYSTEM and the Administrators
// alone: the Windows form of a 0600 file.
DWORD ownerOnlyDescriptor(LocalMemory& descriptor);

// True when every entry that grants something names the user, SYSTEM or
// the Administrators. A null list grants everyone everything.
bool grantsOwnerOnly(const ACL* list);

// True when an entry grants something to a principal a key does not keep
// (keepsGrantTo), or the list is null: what a key file must not keep.
bool grantsBroadly(const ACL* list);

// Whether a key's access list keeps a grant to sid: the user's own account,
// and the particular accounts and groups of the table in
// access_list_windows.cpp (SYSTEM, Administrators, the service accounts,
// one service's or application pool's account, accounts and groups an
// administrator made). Never a well-known group of many: Everyone, Users,
// Authenticated Users, Anonymous, INTERACTIVE, NETWORK, Guests, Domain
// Users, This Organization, ALL APPLICATION PACKAGES and the like.
bool keepsGrantTo(PSID sid, PSID user);

// The access list a key file takes, from the list it had (the replaced
// key's, or its own when written in place): full control for the user,
// SYSTEM and the Administrators, every grant of list to a principal
// keepsGrantTo keeps, as an entry of its own (not inherited), and every
// denial; protected, so that nothing of the folder is inherited. A null
// list gives the first three alone. Depends on nothing but its arguments.
// The self-relative descriptor is owned by descriptor.
DWORD keptKeyAccess(const ACL* list, PSID user, LocalMemory& descriptor);

// The list of an open file (its handle needs READ_CONTROL); owned by
// descriptor.
DWORD accessListOf(HANDLE file, PACL& list, LocalMemory& descriptor);

// Protects a key written in place (or through a descriptor): gives the open
// file keptKeyAccess of its own list, unless it grants the owner-only set
// alone already. Another user's key that an administrator writes over keeps
// that user's access. ERROR_PRIVILEGE_NOT_HELD when the file system does
// not keep the list (Wine keeps permission bits only): such a file must not
// pass for protected.
DWORD makeOwnerOnly(HANDLE file);

// Gives a new file the list of the file it replaces. A certificate takes it
// whole, with whether it inherits from the folder; a key takes
// keptKeyAccess of it (read back, and back to the owner-only list it was
// created with when the system made it broader). A list the user may not
// read stays where it is.
DWORD copyAccessList(HANDLE file, const std::wstring& replacedName, bool key);

}  // namespace kelvo::fs::windows
