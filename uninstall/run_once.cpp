#include "run_once.h"

#include "registry_helpers.h"
#include "text_utilities.h"

BOOL RegisterRunOnceUninstall(const char *valueName, const char *modulePath)
{
    if (modulePath == NULL || modulePath[0] == '\0')
        return FALSE;

    // The quotes keep a module path with blanks one word.
    char command[MAX_PATH + sizeof("\"\" " DEFERRED_RUN_SWITCH)];
    command[0] = '\0';
    if (!AppendText(command, sizeof(command), "\"") || !AppendText(command, sizeof(command), modulePath) ||
        !AppendText(command, sizeof(command), "\" " DEFERRED_RUN_SWITCH))
        return FALSE;

    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, RUN_ONCE_KEY_PATH, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return FALSE;
    BOOL written = SetStringValue(key, valueName, command);
    RegCloseKey(key);
    return written;
}
