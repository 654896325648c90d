#include "run_once.h"

#include "registry_helpers.h"
#include "text_utilities.h"

BOOL SetRunOnceValue(const char *ValueName, const char *Command)
{
    // The key is not created: every Windows has it.
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RUN_ONCE_KEY_PATH, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return FALSE;
    }
    BOOL written = SetStringValue(key, ValueName, Command);
    RegCloseKey(key);
    return written;
}

BOOL RegisterRunOnceUninstall(const char *ValueName, const char *ModulePath)
{
    if (ModulePath == NULL || ModulePath[0] == '\0') {
        return FALSE;
    }

    // The quotes keep a module path with blanks one word.
    char command[MAX_PATH + sizeof("\"\" " DEFERRED_RUN_SWITCH)];
    command[0] = '\0';
    if (!AppendText(command, sizeof(command), "\"") || !AppendText(command, sizeof(command), ModulePath) ||
        !AppendText(command, sizeof(command), "\" " DEFERRED_RUN_SWITCH)) {
        return FALSE;
    }

    return SetRunOnceValue(ValueName, command);
}
