// Process tokens, security identifiers and privileges, and the shutdown
// request, over the machine's settings (which user runs the program).
#include "user_api.h"

#include "kernel/machine.h"
#include "win32/user_interface.h"
#include "win32/win32_process.h"
#include "win32/win32_settings.h"

#include <cstring>
#include <vector>

using namespace tq58::sim;
using namespace tq58::sim::win32;

namespace {

// These calls work on state kept by the current machine: Win32Process holds the handle table, the
// privilege list and the heap, while Win32Settings says which kind of user runs the program and on
// which platform. OpenProcessToken puts a TokenObject with the requested access into the handle
// table, and the query and adjust calls look it up again and check those access bits. Privileges
// belong to the process and not to one token handle, so a change made through one handle shows
// through another and decides whether ExitWindowsEx is allowed on NT.
Win32Process &process() { return Machine::current().component<Win32Process>(); }
Win32Settings &settings() { return Machine::current().component<Win32Settings>(); }

// A token group before it is laid out as a binary SID. One authority byte is enough because
// writeSid clears the six-byte authority field and stores this value in its last byte.
struct GroupSid {
    BYTE authority;
    std::vector<DWORD> subAuthorities;
    DWORD attributes;
};

constexpr DWORD kEnabledGroup = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;

// The groups of the interactive user's token.
std::vector<GroupSid> tokenGroups()
{
    std::vector<GroupSid> groups = {
        {1, {SECURITY_WORLD_RID}, kEnabledGroup},
    };
    switch (settings().user) {
    case AdministratorKind::Administrator:
        groups.push_back({5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, kEnabledGroup | SE_GROUP_OWNER});
        break;
    case AdministratorKind::FilteredAdministrator:
        // A filtered administrator still has the Administrators SID in the list, but marked
        // deny-only, so a caller must read the attributes as well as find the SID to tell the two
        // administrator cases apart.
        groups.push_back({5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}, SE_GROUP_USE_FOR_DENY_ONLY});
        break;
    case AdministratorKind::StandardUser:
        break;
    }
    groups.push_back({5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}, kEnabledGroup});
    groups.push_back({5, {SECURITY_INTERACTIVE_RID}, kEnabledGroup});
    groups.push_back({5, {SECURITY_AUTHENTICATED_USER_RID}, kEnabledGroup});
    return groups;
}

// A SID is an 8-byte header followed by 4 bytes for each subauthority: one subauthority gives 12
// bytes, two give 16.
DWORD sidLength(std::size_t subAuthorities) { return static_cast<DWORD>(8 + 4 * subAuthorities); }

// The caller must have sidLength(subAuthorities.size()) writable bytes at the target; nothing is
// checked here. GetTokenInformation ensures this by comparing the whole size with the caller's
// buffer first.
void writeSid(BYTE *at, BYTE authority, const std::vector<DWORD> &subAuthorities)
{
    auto *sid = reinterpret_cast<PISID>(at);
    sid->Revision = SID_REVISION;
    sid->SubAuthorityCount = static_cast<BYTE>(subAuthorities.size());
    std::memset(sid->IdentifierAuthority.Value, 0, 6);
    sid->IdentifierAuthority.Value[5] = authority;
    std::memcpy(at + 8, subAuthorities.data(), 4 * subAuthorities.size());
}

// Gives null both for an unknown handle and for a handle to another kind of object, so callers
// report either as an invalid handle.
const TokenObject *tokenFor(HANDLE handle)
{
    HandleObject *object = process().findHandle(handle);
    return object != nullptr ? std::get_if<TokenObject>(object) : nullptr;
}

// The count limit also bounds what EqualSid reads afterwards: 15 subauthorities make at most 8 +
// 60 = 68 bytes.
bool validSid(PSID sid)
{
    if (sid == nullptr)
        return false;
    const auto *header = static_cast<const SID *>(sid);
    return header->Revision == SID_REVISION && header->SubAuthorityCount <= 15;
}

// The result points into the process's own list, so setting its enabled flag changes the live
// state. It must not be kept across a change to that list.
TokenPrivilege *privilegeByLuid(const LUID &luid)
{
    for (TokenPrivilege &privilege : process().privileges) {
        if (luid.HighPart == 0 && privilege.luid == luid.LowPart)
            return &privilege;
    }
    return nullptr;
}

} // namespace

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle)
{
    if (TokenHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *TokenHandle = nullptr;
    // Only the value GetCurrentProcess returns is accepted. The caller's handle has already been
    // cleared, so it stays null on this and the later failures.
    if (ProcessHandle != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Windows 9x has no tokens.
    if (settings().processTokenUnavailable || !settings().isNtPlatform()) {
        // The branch is entered for two reasons that need different codes: on NT the setting
        // withholds the token and access is denied, while on 9x the call itself does not exist.
        SetLastError(settings().isNtPlatform() ? ERROR_ACCESS_DENIED : ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    *TokenHandle = process().addHandle(TokenObject{DesiredAccess});
    return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength)
{
    const TokenObject *token = tokenFor(TokenHandle);
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((token->granted & TOKEN_QUERY) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (ReturnLength == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }

    if (TokenInformationClass == TokenGroups) {
        std::vector<GroupSid> groups = tokenGroups();
        // The buffer starts with the count and the fixed-size group entries, and the
        // variable-length SIDs follow directly. An administrator's five groups have 1, 2, 2, 1 and
        // 1 subauthorities, so their SIDs add 12 + 16 + 16 + 12 + 12 = 68 bytes.
        DWORD header = static_cast<DWORD>(offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES));
        DWORD size = header;
        for (const GroupSid &group : groups)
            size += sidLength(group.subAuthorities.size());
        *ReturnLength = size;
        // The needed size is stored before this test, so a caller can ask with a null buffer,
        // allocate that many bytes and call again.
        if (TokenInformation == nullptr || TokenInformationLength < size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto *bytes = static_cast<BYTE *>(TokenInformation);
        auto *result = static_cast<TOKEN_GROUPS *>(TokenInformation);
        result->GroupCount = static_cast<DWORD>(groups.size());
        DWORD offset = header;
        for (std::size_t index = 0; index < groups.size(); ++index) {
            writeSid(bytes + offset, groups[index].authority, groups[index].subAuthorities);
            // The entry holds an absolute address inside the caller's own buffer. The SIDs
            // therefore live as long as that buffer, and a byte copy of it would still point into
            // the first one.
            result->Groups[index].Sid = bytes + offset;
            result->Groups[index].Attributes = groups[index].attributes;
            offset += sidLength(groups[index].subAuthorities.size());
        }
        return TRUE;
    }

    if (TokenInformationClass == TokenPrivileges) {
        const std::vector<TokenPrivilege> &privileges = process().privileges;
        DWORD size = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                        privileges.size() * sizeof(LUID_AND_ATTRIBUTES));
        *ReturnLength = size;
        // As for the groups, the required size is already reported when the call fails here.
        if (TokenInformation == nullptr || TokenInformationLength < size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        auto *result = static_cast<TOKEN_PRIVILEGES *>(TokenInformation);
        result->PrivilegeCount = static_cast<DWORD>(privileges.size());
        for (std::size_t index = 0; index < privileges.size(); ++index) {
            result->Privileges[index].Luid.LowPart = privileges[index].luid;
            result->Privileges[index].Luid.HighPart = 0;
            result->Privileges[index].Attributes = privileges[index].enabled ? SE_PRIVILEGE_ENABLED : 0;
        }
        return TRUE;
    }

    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                     DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                     DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                     DWORD nSubAuthority6, DWORD nSubAuthority7, PSID *pSid)
{
    // The function has eight subauthority parameters, so a larger count would read past the local
    // array.
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD all[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                          nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    // The SID comes from the simulated process's heap, and the caller owns it until it passes it
    // to FreeSid, which returns it to the same heap.
    auto *sid = static_cast<BYTE *>(process().heapAllocate(sidLength(nSubAuthorityCount), true));
    if (sid == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    auto *header = reinterpret_cast<PISID>(sid);
    header->Revision = SID_REVISION;
    header->SubAuthorityCount = nSubAuthorityCount;
    header->IdentifierAuthority = *pIdentifierAuthority;
    std::memcpy(sid + 8, all, 4 * nSubAuthorityCount);
    *pSid = sid;
    return TRUE;
}

BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2)
{
    if (!validSid(pSid1) || !validSid(pSid2)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto *first = static_cast<const SID *>(pSid1);
    const auto *second = static_cast<const SID *>(pSid2);
    // Unequal counts mean unequal SIDs, and comparing them first lets the byte comparison use one
    // length for both. A plain mismatch leaves the last error unchanged, unlike an invalid SID.
    if (first->SubAuthorityCount != second->SubAuthorityCount)
        return FALSE;
    return std::memcmp(pSid1, pSid2, sidLength(first->SubAuthorityCount)) == 0 ? TRUE : FALSE;
}

PVOID WINAPI FreeSid(PSID pSid)
{
    // The return value is inverted from most calls: null means success, and the pointer itself
    // comes back when the heap refuses it. A null argument counts as success.
    if (pSid != nullptr && !process().heapFree(pSid))
        return pSid;
    return nullptr;
}

BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid)
{
    static const struct {
        const char *name;
        DWORD luid;
    } known[] = {
        {"SeSecurityPrivilege", 8},     {"SeTakeOwnershipPrivilege", 9}, {"SeLoadDriverPrivilege", 10},
        {"SeSystemtimePrivilege", 12},  {"SeBackupPrivilege", 17},       {"SeRestorePrivilege", 18},
        {"SeShutdownPrivilege", 19},    {"SeDebugPrivilege", 20},        {"SeChangeNotifyPrivilege", 23},
        {"SeUndockPrivilege", 25},      {"SeIncreaseWorkingSetPrivilege", 33}, {"SeTimeZonePrivilege", 34},
    };
    if (lpName == nullptr || lpLuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const auto &entry : known) {
        // Names match without regard to case, so "seshutdownprivilege" also yields 19. The zero
        // high part set below is what privilegeByLuid insists on.
        if (strcasecmp(entry.name, lpName) == 0) {
            lpLuid->LowPart = entry.luid;
            lpLuid->HighPart = 0;
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                  DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength)
{
    const TokenObject *token = tokenFor(TokenHandle);
    if (token == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Asking for the previous state is a read as well as a change, so it needs TOKEN_QUERY in
    // addition to the adjust right.
    if ((token->granted & TOKEN_ADJUST_PRIVILEGES) == 0 ||
        (PreviousState != nullptr && (token->granted & TOKEN_QUERY) == 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!DisableAllPrivileges && NewState == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // This case comes first and never reads NewState, which may therefore be null here.
    if (DisableAllPrivileges) {
        for (TokenPrivilege &privilege : process().privileges)
            privilege.enabled = false;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    bool allAssigned = true;
    for (DWORD index = 0; index < NewState->PrivilegeCount; ++index) {
        TokenPrivilege *privilege = privilegeByLuid(NewState->Privileges[index].Luid);
        if (privilege == nullptr) {
            // An unknown privilege does not stop the loop; the entries before and after it still
            // take effect.
            allAssigned = false;
            continue;
        }
        privilege->enabled = (NewState->Privileges[index].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    // The call succeeds even when some privileges were missing, so a caller must look at the last
    // error to learn that. This is why success sets ERROR_SUCCESS explicitly and does not leave an
    // old code behind.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason)
{
    bool allowed = true;
    if (settings().isNtPlatform()) {
        // 19 is the value LookupPrivilegeValueA gives for SeShutdownPrivilege. Holding the
        // privilege is not enough; it must have been enabled through AdjustTokenPrivileges or
        // already be enabled in the list. Off NT no privilege is asked for.
        LUID shutdown{19, 0};
        const TokenPrivilege *privilege = privilegeByLuid(shutdown);
        allowed = privilege != nullptr && privilege->enabled;
    }
    // The request is recorded before the refusal below, so the user interface component also
    // learns of attempts that were not allowed.
    Machine::current().component<UserInterface>().recordShutdown(uFlags, dwReason, allowed);
    if (!allowed) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    return TRUE;
}
