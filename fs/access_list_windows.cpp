#include "fs/access_list_windows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <aclapi.h>
#include <sddl.h>

#include "fs/file_system.h"

namespace kelvo::fs::windows {

namespace {

// The SID of the account this process runs as; empty when the token cannot
// be read.
std::vector<unsigned char> readUserSid() {
    std::vector<unsigned char> sid;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    File owned;
    owned.adopt(reinterpret_cast<std::intptr_t>(token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);  // asks for the size
    std::vector<unsigned char> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return sid;
    const PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(userSid);
    sid.assign(bytes, bytes + GetLengthSid(userSid));
    return sid;
}

// Read once: the account does not change while the process runs, and every
// status of a file asks.
const std::vector<unsigned char>& currentUserSid() {
    static const std::vector<unsigned char> sid = readUserSid();
    return sid;
}

std::string sidText(PSID sid) {
    LocalMemory text;
    if (!ConvertSidToStringSidA(sid, reinterpret_cast<char**>(text.receive()))) return {};
    return static_cast<const char*>(text.get());
}

bool readElevation() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    File owned;
    owned.adopt(reinterpret_cast<std::intptr_t>(token));
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The accounts and groups a key's access list keeps a grant to, besides the
// user's own account. Each row is a SID pattern: "*" stands for one
// sub-authority of any value, ">=N" for one of N or more. A principal no
// row names loses its grant: the other well-known SIDs are groups of many
// (S-1-1-0 Everyone, S-1-5-32-545 Users, S-1-5-11 Authenticated Users,
// S-1-5-7 Anonymous, S-1-5-4 INTERACTIVE, S-1-5-2 NETWORK, S-1-5-32-546
// Guests, S-1-5-21-...-513 Domain Users, S-1-5-15 This Organization,
// S-1-15-2-1 ALL APPLICATION PACKAGES, S-1-5-80-0 all services, ...).
constexpr struct {
    const char* pattern;
    const char* who;
} kKeptPrincipals[] = {
    {"S-1-5-18", "SYSTEM"},
    {"S-1-5-19", "LOCAL SERVICE"},
    {"S-1-5-20", "NETWORK SERVICE"},
    {"S-1-5-32-544", "Administrators"},
    {"S-1-5-21-*-*-*-500", "the Administrator account of the machine or a domain"},
    {"S-1-5-21-*-*-*-512", "Domain Admins"},
    {"S-1-5-21-*-*-*-519", "Enterprise Admins"},
    // Below 1000 a domain's own groups and accounts: Guest, Domain Users,
    // Domain Guests, Domain Computers, ...
    {"S-1-5-21-*-*-*->=1000", "an account or group an administrator made, on the machine or in a domain"},
    {"S-1-5-80-*-*-*-*-*", "one service's account (NT SERVICE\\name)"},
    {"S-1-5-82-*-*-*-*-*", "one IIS application pool's account"},
    {"S-1-12-1-*-*-*-*", "a Microsoft Entra ID user or group"},
};

// Whether the SID text ("S-1-5-21-...") matches a pattern of kKeptPrincipals.
bool matches(const std::string& sid, const std::string& pattern) {
    std::size_t s = 0, p = 0;
    while (true) {
        const std::size_t sidEnd = std::min(sid.find('-', s), sid.size());
        const std::size_t patternEnd = std::min(pattern.find('-', p), pattern.size());
        const std::string part = sid.substr(s, sidEnd - s);
        const std::string want = pattern.substr(p, patternEnd - p);
        if (want.rfind(">=", 0) == 0) {
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
                part.size() > 10 || std::stoull(part) < std::stoull(want.substr(2)))
                return false;
        } else if (want != "*" && want != part) {
            return false;
        }
        if ((sidEnd == sid.size()) != (patternEnd == pattern.size())) return false;
        if (sidEnd == sid.size()) return true;
        s = sidEnd + 1;
        p = patternEnd + 1;
    }
}

// Whether the file itself takes the entry: one that only passes on to files
// created inside grants or denies this file nothing.
bool appliesToFile(const ACE_HEADER* header) { return (header->AceFlags & INHERIT_ONLY_ACE) == 0; }

bool isOwnerOnlySet(PSID sid, PSID user) {
    return (user != nullptr && EqualSid(sid, user)) || isWellKnown(sid, WinLocalSystemSid) ||
           isWellKnown(sid, WinBuiltinAdministratorsSid);
}

// Appends a copy of entry to list as an entry of the file's own.
bool addOwnEntry(ACL* list, const ACE_HEADER* entry) {
    std::vector<unsigned char> copy(reinterpret_cast<const unsigned char*>(entry),
                                    reinterpret_cast<const unsigned char*>(entry) + entry->AceSize);
    reinterpret_cast<ACE_HEADER*>(copy.data())->AceFlags &= static_cast<BYTE>(~INHERITED_ACE);
    return AddAce(list, list->AclRevision, MAXDWORD, copy.data(), entry->AceSize) != FALSE;
}

// Calls grant(sid) for each entry of the list that grants the file itself
// something, until it returns false; sid is null for an entry whose account
// this code cannot read (an object entry). False when any call was.
template <typename Grant>
bool everyGrant(const ACL* list, Grant grant) {
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(list), i, &entry)) return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // only for files created inside
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {  // a conditional grant: counted as granted
                const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
                if (allowed->Mask != 0 && !grant(const_cast<DWORD*>(&allowed->SidStart))) return false;
                break;
            }
            case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
                if (!grant(nullptr)) return false;
                break;
            default: break;  // denials and audit entries grant nothing
        }
    }
    return true;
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

}  // namespace

const std::string& userSidText() {
    static const std::string text = [] {
        std::vector<unsigned char> sid = currentUserSid();
        return sid.empty() ? std::string() : sidText(sid.data());
    }();
    return text;
}

// Read once, as the user: a token's elevation does not change.
bool runsElevated() {
    static const bool elevated = readElevation();
    return elevated;
}

std::string ownerSidText(HANDLE file) {
    PSID owner = nullptr;
    LocalMemory descriptor;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        descriptor.receive()) != ERROR_SUCCESS ||
        owner == nullptr)
        return {};
    return sidText(owner);
}

DWORD ownerOnlyDescriptor(LocalMemory& descriptor) {
    std::vector<unsigned char> user = currentUserSid();
    if (user.empty()) return ERROR_NO_TOKEN;
    return keptKeyAccess(nullptr, user.data(), descriptor);
}

bool grantsOwnerOnly(const ACL* list) {
    if (list == nullptr) return false;
    const std::vector<unsigned char>& user = currentUserSid();
    return everyGrant(list, [&](PSID sid) {
        return sid != nullptr && ((!user.empty() && EqualSid(sid, const_cast<unsigned char*>(user.data()))) ||
                                  isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid));
    });
}

bool grantsBroadly(const ACL* list) {
    if (list == nullptr) return true;
    std::vector<unsigned char> user = currentUserSid();
    PSID userSid = user.empty() ? nullptr : user.data();
    return !everyGrant(list, [&](PSID sid) { return sid != nullptr && keepsGrantTo(sid, userSid); });
}

bool keepsGrantTo(PSID sid, PSID user) {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    if (user != nullptr && EqualSid(sid, user)) return true;
    const std::string text = sidText(sid);
    for (const auto& kept : kKeptPrincipals)
        if (matches(text, kept.pattern)) return true;
    return false;
}

DWORD keptKeyAccess(const ACL* list, PSID user, LocalMemory& descriptor) {
    if (user == nullptr || !IsValidSid(user)) return ERROR_INVALID_SID;
    unsigned char system[SECURITY_MAX_SID_SIZE], administrators[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof system, administratorsSize = sizeof administrators;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administratorsSize))
        return GetLastError();

    // Denials first, as Windows orders a list (they only take away); then
    // the owner-only set; then the grants kept. Object entries name parts
    // of directory objects, never of a file, and are dropped.
    std::vector<const ACE_HEADER*> denials, grants;
    DWORD size = sizeof(ACL);
    BYTE revision = ACL_REVISION;
    for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(list), i, &entry)) return GetLastError();
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (!appliesToFile(header)) continue;
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE) {
            denials.push_back(header);
        } else if (header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                   header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {  // a conditional grant: as granted
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            if (allowed->Mask == 0 || isOwnerOnlySet(sid, user) || !keepsGrantTo(sid, user)) continue;
            grants.push_back(header);
        } else {
            continue;
        }
        size += header->AceSize;
        revision = std::max(revision, list->AclRevision);
    }
    for (PSID sid : {user, PSID(system), PSID(administrators)})
        size += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + GetLengthSid(sid);

    std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));  // aligned as an ACL must be
    auto* kept = reinterpret_cast<ACL*>(buffer.data());
    if (!InitializeAcl(kept, static_cast<DWORD>(buffer.size() * sizeof(DWORD)), revision)) return GetLastError();
    for (const ACE_HEADER* denial : denials)
        if (!addOwnEntry(kept, denial)) return GetLastError();
    for (PSID sid : {user, PSID(system), PSID(administrators)})
        if (!AddAccessAllowedAce(kept, revision, FILE_ALL_ACCESS, sid)) return GetLastError();
    for (const ACE_HEADER* grant : grants)
        if (!addOwnEntry(kept, grant)) return GetLastError();

    SECURITY_DESCRIPTOR absolute;
    if (!InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&absolute, TRUE, kept, FALSE) ||
        !SetSecurityDescriptorControl(&absolute, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return GetLastError();
    DWORD length = 0;
    MakeSelfRelativeSD(&absolute, nullptr, &length);  // asks for the size
    if (length == 0) return GetLastError();
    LocalMemory made;
    *made.receive() = LocalAlloc(LMEM_FIXED, length);
    if (made.get() == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    if (!MakeSelfRelativeSD(&absolute, made.get(), &length)) return GetLastError();
    std::swap(*descriptor.receive(), *made.receive());
    return ERROR_SUCCESS;
}

DWORD accessListOf(HANDLE file, PACL& list, LocalMemory& descriptor) {
    return GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                           descriptor.receive());
}

namespace {

// Gives an open key file keptKeyAccess of list, unless it has that list
// already, or list passes on nothing beyond the owner-only set to a file
// created with it; read back: Wine turns any list set on an existing file
// into one that lets everyone read.
DWORD keepParticularGrants(HANDLE file, const ACL* list, const ACL* current, bool createdOwnerOnly) {
    std::vector<unsigned char> user = currentUserSid();
    if (user.empty()) return ERROR_NO_TOKEN;
    LocalMemory descriptor;
    if (const DWORD made = keptKeyAccess(list, user.data(), descriptor); made != ERROR_SUCCESS) return made;
    BOOL present = FALSE, defaulted = FALSE;
    PACL kept = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &kept, &defaulted)) return GetLastError();
    if ((current != nullptr && sameEntries(current, kept)) || (createdOwnerOnly && kept->AceCount == 3))
        return ERROR_SUCCESS;
    const DWORD set = SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, kept, nullptr);
    if (set != ERROR_SUCCESS) return set;
    PACL now = nullptr;
    LocalMemory nowDescriptor;
    if (const DWORD read = accessListOf(file, now, nowDescriptor); read != ERROR_SUCCESS) return read;
    return grantsBroadly(now) ? ERROR_PRIVILEGE_NOT_HELD : ERROR_SUCCESS;
}

}  // namespace

DWORD makeOwnerOnly(HANDLE file) {
    PACL current = nullptr;
    LocalMemory currentDescriptor;
    if (accessListOf(file, current, currentDescriptor) != ERROR_SUCCESS) return keepParticularGrants(file, nullptr, nullptr, false);
    if (grantsOwnerOnly(current)) return ERROR_SUCCESS;
    return keepParticularGrants(file, current, current, false);
}

DWORD copyAccessList(HANDLE file, const std::wstring& replacedName, bool key) {
    PACL replaced = nullptr;
    LocalMemory replacedDescriptor;
    const DWORD read = GetNamedSecurityInfoW(replacedName.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &replaced, nullptr, replacedDescriptor.receive());
    if (read == ERROR_ACCESS_DENIED) return ERROR_SUCCESS;
    if (read != ERROR_SUCCESS) return read;

    PACL current = nullptr;
    LocalMemory currentDescriptor;
    if (accessListOf(file, current, currentDescriptor) != ERROR_SUCCESS) current = nullptr;
    if (key) {
        // The key was created with the owner-only list, which stays where
        // the system will not keep the replaced key's particular grants.
        const DWORD kept = keepParticularGrants(file, replaced, current, true);
        return kept == ERROR_PRIVILEGE_NOT_HELD ? makeOwnerOnly(file) : kept;
    }
    if (current != nullptr && sameEntries(current, replaced)) return ERROR_SUCCESS;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(replacedDescriptor.get(), &control, &revision)) return GetLastError();
    const SECURITY_INFORMATION inheritance =
        (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    return SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr, replaced,
                           nullptr);
}

}  // namespace kelvo::fs::windows
