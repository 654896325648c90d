/*
 * Searches the process token for the Administrators group and switches on its shutdown privilege.
 * The check builds the group's SID, opens the token and hands both to a search through the token's
 * group list. The two public functions share no state, and each opens and closes its own token
 * handle.
 */
#include "administrator.h"

static BOOL TokenHoldsGroup(HANDLE Token, PSID Group)
{
    DWORD size = 0;
    // Asking without a buffer has to fail with ERROR_INSUFFICIENT_BUFFER and leave the needed byte
    // count in size; any other outcome gives no size to allocate.
    if (GetTokenInformation(Token, TokenGroups, NULL, 0, &size) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
        size == 0) {
        return FALSE;
    }

    TOKEN_GROUPS *groups = (TOKEN_GROUPS *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    if (groups == NULL) {
        return FALSE;
    }

    BOOL found = FALSE;
    DWORD returned = 0;
    if (GetTokenInformation(Token, TokenGroups, groups, size, &returned)) {
        for (DWORD index = 0; index < groups->GroupCount && !found; ++index) {
            found = EqualSid(groups->Groups[index].Sid, Group) ? TRUE : FALSE;
        }
    }
    HeapFree(GetProcessHeap(), 0, groups);
    return found;
}

BOOL IsAdministrator(void)
{
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = NULL;
    // The two subauthorities make S-1-5-32-544, which is the same on Windows of every language,
    // unlike the group's name.
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                  0, &administrators)) {
        return FALSE;
    }

    BOOL result = FALSE;
    HANDLE token = NULL;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        result = TokenHoldsGroup(token, administrators);
        CloseHandle(token);
    }
    FreeSid(administrators);
    return result;
}

void EnableShutdownPrivilege(void)
{
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return;
    }
    TOKEN_PRIVILEGES privileges;
    memset(&privileges, 0, sizeof(privileges));
    if (LookupPrivilegeValueA(NULL, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, NULL, NULL);
    }
    CloseHandle(token);
}
