#include "fs/access_list_windows.h"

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
    LocalMemory sidText;
    if (!ConvertSidToStringSidA(user.data(), reinterpret_cast<char**>(sidText.receive()))) return GetLastError();
    // The set that may read the machine's own keys anyway.
    const std::string sddl =
        std::string("D:P(A;;FA;;;") + static_cast<const char*>(sidText.get()) + ")(A;;FA;;;SY)(A;;FA;;;BA)";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, descriptor.receive(),
                                                              nullptr))
        return GetLastError();
    return ERROR_SUCCESS;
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
    return !everyGrant(list, [](PSID sid) {
        return sid != nullptr && !isWellKnown(sid, WinWorldSid) && !isWellKnown(sid, WinBuiltinUsersSid) &&
               !isWellKnown(sid, WinAuthenticatedUserSid) && !isWellKnown(sid, WinAnonymousSid);
    });
}

DWORD accessListOf(HANDLE file, PACL& list, LocalMemory& descriptor) {
    return GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list, nullptr,
                           descriptor.receive());
}

DWORD makeOwnerOnly(HANDLE file) {
    PACL current = nullptr;
    LocalMemory currentDescriptor;
    if (accessListOf(file, current, currentDescriptor) == ERROR_SUCCESS && grantsOwnerOnly(current))
        return ERROR_SUCCESS;
    LocalMemory descriptor;
    if (const DWORD made = ownerOnlyDescriptor(descriptor); made != ERROR_SUCCESS) return made;
    BOOL present = FALSE, defaulted = FALSE;
    PACL list = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &list, &defaulted)) return GetLastError();
    const DWORD set = SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, list, nullptr);
    if (set != ERROR_SUCCESS) return set;
    // Read back: Wine turns any list set on an existing file into one that
    // lets everyone read.
    PACL now = nullptr;
    LocalMemory nowDescriptor;
    if (const DWORD read = accessListOf(file, now, nowDescriptor); read != ERROR_SUCCESS) return read;
    return grantsOwnerOnly(now) ? ERROR_SUCCESS : ERROR_PRIVILEGE_NOT_HELD;
}

DWORD copyAccessList(HANDLE file, const std::wstring& replacedName, bool key) {
    PACL replaced = nullptr;
    LocalMemory replacedDescriptor;
    const DWORD read = GetNamedSecurityInfoW(replacedName.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &replaced, nullptr, replacedDescriptor.receive());
    if (read == ERROR_ACCESS_DENIED) return ERROR_SUCCESS;
    if (read != ERROR_SUCCESS) return read;
    if (key && grantsBroadly(replaced)) return ERROR_SUCCESS;

    PACL current = nullptr;
    LocalMemory currentDescriptor;
    if (accessListOf(file, current, currentDescriptor) == ERROR_SUCCESS && sameEntries(current, replaced))
        return ERROR_SUCCESS;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(replacedDescriptor.get(), &control, &revision)) return GetLastError();
    const SECURITY_INFORMATION inheritance =
        (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    const DWORD set = SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr,
                                      replaced, nullptr);
    if (set != ERROR_SUCCESS || !key) return set;
    // Read back: a list that inherits takes the folder's entries as they are
    // now, and Wine keeps permission bits only; a key that came out readable
    // broadly goes back to the owner-only list.
    PACL now = nullptr;
    LocalMemory nowDescriptor;
    if (const DWORD again = accessListOf(file, now, nowDescriptor); again != ERROR_SUCCESS) return again;
    return grantsBroadly(now) ? makeOwnerOnly(file) : ERROR_SUCCESS;
}

}  // namespace kelvo::fs::windows
