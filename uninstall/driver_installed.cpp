#include "device_list.h"
#include "registry_helpers.h"
#include "string_list.h"
#include "text_utilities.h"
#include "windows_version.h"

#define WIN9X_USB_CLASS_KEY "SYSTEM\\CurrentControlSet\\Services\\Class\\USB"
#define NT_USB_CLASS_KEY "SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}"
#define MATCHING_DEVICE_ID_CHARS 260

// "vid_" + the entry's first four characters + "&pid_" + its characters six
// to nine; characters beyond the entry's end contribute nothing.
static void BuildDriverPattern(const char *entry, char *pattern, size_t patternSize)
{
    char vid[5] = {0};
    char pid[5] = {0};
    size_t length = strlen(entry);
    for (size_t index = 0; index < 4 && index < length; ++index)
        vid[index] = entry[index];
    for (size_t index = 5; index < 9 && index < length; ++index)
        pid[index - 5] = entry[index];
    CopyText(pattern, patternSize, "vid_");
    AppendText(pattern, patternSize, vid);
    AppendText(pattern, patternSize, "&pid_");
    AppendText(pattern, patternSize, pid);
    LowerText(pattern);
}

static BOOL DriverKeyMatches(const char *classKey, const char *subkey, const char *pattern)
{
    char path[UNINSTALL_TEXT_CHARS + sizeof(NT_USB_CLASS_KEY) + 1];
    CopyText(path, sizeof(path), classKey);
    AppendText(path, sizeof(path), "\\");
    if (!AppendText(path, sizeof(path), subkey))
        return FALSE;

    char matchingId[MATCHING_DEVICE_ID_CHARS];
    if (!ReadStringAtPath(path, "MatchingDeviceId", matchingId, sizeof(matchingId)))
        return FALSE;
    LowerText(matchingId);
    return strstr(matchingId, pattern) != NULL;
}

BOOL IsDriverInstalled(const StringNode *vidPidList, WindowsVersionCode code)
{
    const char *classKey = NULL;
    if (code >= WINDOWS_CODE_98 && code <= WINDOWS_CODE_ME)
        classKey = WIN9X_USB_CLASS_KEY;
    else if (code >= WINDOWS_CODE_2000 && code <= WINDOWS_CODE_7_IA64)
        classKey = NT_USB_CLASS_KEY;
    else
        return FALSE;

    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    StringNode *subkeys = NULL;
    ListSubkeys(&subkeys, key);

    BOOL installed = FALSE;
    for (const StringNode *entry = vidPidList; entry != NULL && !installed; entry = entry->Next) {
        if (entry->Text[0] == '\0')
            continue;
        char pattern[32];
        BuildDriverPattern(entry->Text, pattern, sizeof(pattern));
        for (const StringNode *subkey = subkeys; subkey != NULL && !installed; subkey = subkey->Next) {
            if (subkey->Text[0] != '\0')
                installed = DriverKeyMatches(classKey, subkey->Text, pattern);
        }
    }
    FreeStringList(&subkeys);
    return installed;
}
