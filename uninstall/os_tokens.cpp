/*
 * Recognises a Windows name at the start of a text and tells whether the given version code falls
 * in that name's range. The table is searched in order and the first token that fits decides, so
 * its order matters.
 */
#include "windows_version.h"

#include "text_utilities.h"

// Both ends of the range belong to it, and the test relies on the numeric order of the version
// codes.
typedef struct OsToken {
    const char *Text;
    WindowsVersionCode FirstCode;
    WindowsVersionCode LastCode;
} OsToken;

// Longer tokens that share a beginning with a shorter one come first, since a
// token is recognised at the start of a longer word.
static const OsToken OsTokens[] = {
    {"win98vers", WINDOWS_CODE_98, WINDOWS_CODE_98_SE},  {"win98se", WINDOWS_CODE_98_SE, WINDOWS_CODE_98_SE},
    {"win98", WINDOWS_CODE_98, WINDOWS_CODE_98},         {"winme", WINDOWS_CODE_ME, WINDOWS_CODE_ME},
    {"winver4", WINDOWS_CODE_98, WINDOWS_CODE_ME},       {"win2k", WINDOWS_CODE_2000, WINDOWS_CODE_2000},
    {"winxp", WINDOWS_CODE_XP, WINDOWS_CODE_XP},         {"winserv2003", WINDOWS_CODE_NT52_X86, WINDOWS_CODE_NT52_X86},
    {"winver5", WINDOWS_CODE_2000, WINDOWS_CODE_7_IA64}, {"winvista", WINDOWS_CODE_VISTA_X86, WINDOWS_CODE_VISTA_IA64},
    {"win7", WINDOWS_CODE_7_X86, WINDOWS_CODE_7_IA64},
};

const char *MatchOsToken(const char *Position, WindowsVersionCode Code, LONG *Match)
{
    *Match = 1;
    for (size_t index = 0; index < sizeof(OsTokens) / sizeof(OsTokens[0]); ++index) {
        const OsToken *token = &OsTokens[index];
        size_t length = strlen(token->Text);
        if (!StartsWithIgnoringCase(Position, token->Text)) {
            continue;
        }
        if (Code < token->FirstCode || Code > token->LastCode) {
            *Match = 0;
        }
        // The position moves past a known token even when the version differs: "win7" on XP gives
        // Match 0 and advances four characters. An unknown word leaves the position unchanged.
        return Position + length;
    }
    *Match = 0;
    return Position;
}
