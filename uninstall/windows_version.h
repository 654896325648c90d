// The classification of the running Windows on which every Windows-dependent
// decision of the uninstaller is taken, and the OS tokens that name its codes.
#pragma once

#include "uninstall_context.h"

enum {
    WINDOWS_CODE_UNKNOWN = 0,
    WINDOWS_CODE_95 = 1,
    WINDOWS_CODE_95_LATER = 2,
    WINDOWS_CODE_98 = 3,
    WINDOWS_CODE_98_SE = 4,
    WINDOWS_CODE_ME = 5,
    WINDOWS_CODE_NT4 = 6,
    WINDOWS_CODE_2000 = 7,
    WINDOWS_CODE_XP = 8,
    WINDOWS_CODE_NT52_X86 = 9,
    WINDOWS_CODE_NT52_X64 = 10,
    WINDOWS_CODE_NT52_IA64 = 11,
    WINDOWS_CODE_VISTA_X86 = 12,
    WINDOWS_CODE_VISTA_X64 = 13,
    WINDOWS_CODE_VISTA_IA64 = 14,
    WINDOWS_CODE_7_X86 = 15,
    WINDOWS_CODE_7_X64 = 16,
    WINDOWS_CODE_7_IA64 = 17,
    WINDOWS_CODE_NT7_AND_LATER = 18,
};

// Codes below this one are the Windows 9x family; from it on an administrator
// is required.
#define WINDOWS_CODE_FIRST_NT_FAMILY WINDOWS_CODE_2000

WindowsVersionCode GetWindowsVersionCode(void);

// wProcessorArchitecture of the native system, or 0xFFFF when it cannot be learned.
WORD GetNativeProcessorArchitecture(void);

// Recognises the OS token at `Position`. Returns the position behind it (the
// same position when no token is recognised); `Match` is 1 when the token
// names `Code`, else 0.
const char *MatchOsToken(const char *Position, WindowsVersionCode Code, LONG *Match);
