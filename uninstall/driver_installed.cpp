/*
 * Answers whether one of the product's USB devices has a driver entry in the registry.
 * IsDriverInstalled picks the USB class key for the Windows version, lists its subkeys once, and
 * tests the pattern made from a device entry against the MatchingDeviceId of one subkey after
 * another until one fits. FALSE also covers a version outside the two ranges and a class key that
 * does not open.
 */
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
static void BuildDriverPattern(const char *Entry, char *Pattern, size_t PatternSize)
{
    char vid[5] = {0};
    char pid[5] = {0};
    size_t length = strlen(Entry);
    // Index 4, the separator's place, is skipped: "1234_5678" gives "vid_1234&pid_5678", which
    // with its terminator takes 18 of the caller's 32 bytes. A short "1234" gives "vid_1234&pid_"
    // and so fits any product of that vendor.
    for (size_t index = 0; index < 4 && index < length; ++index) {
        vid[index] = Entry[index];
    }
    for (size_t index = 5; index < 9 && index < length; ++index) {
        pid[index - 5] = Entry[index];
    }
    CopyText(Pattern, PatternSize, "vid_");
    AppendText(Pattern, PatternSize, vid);
    AppendText(Pattern, PatternSize, "&pid_");
    AppendText(Pattern, PatternSize, pid);
    LowerText(Pattern);
}

static BOOL DriverKeyMatches(const char *ClassKey, const char *Subkey, const char *Pattern)
{
    // Room for the longer of the two class keys, a backslash, a subkey name of
    // UNINSTALL_TEXT_CHARS characters and the terminator.
    char path[UNINSTALL_TEXT_CHARS + sizeof(NT_USB_CLASS_KEY) + 1];
    CopyText(path, sizeof(path), ClassKey);
    AppendText(path, sizeof(path), "\\");
    if (!AppendText(path, sizeof(path), Subkey)) {
        return FALSE;
    }

    char matchingId[MATCHING_DEVICE_ID_CHARS];
    if (!ReadStringAtPath(path, "MatchingDeviceId", matchingId, sizeof(matchingId))) {
        return FALSE;
    }
    // Both sides must be in lower case, because strstr compares exactly.
    LowerText(matchingId);
    return strstr(matchingId, Pattern) != NULL;
}

BOOL IsDriverInstalled(const StringNode *VidPidList, WindowsVersionCode Code)
{
    const char *classKey = NULL;
    if (Code >= WINDOWS_CODE_98 && Code <= WINDOWS_CODE_ME) {
        classKey = WIN9X_USB_CLASS_KEY;
    } else if (Code >= WINDOWS_CODE_2000 && Code <= WINDOWS_CODE_7_IA64) {
        classKey = NT_USB_CLASS_KEY;
    } else {
        return FALSE;
    }

    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, classKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return FALSE;
    }
    StringNode *subkeys = NULL;
    ListSubkeys(&subkeys, key);

    BOOL installed = FALSE;
    // The first hit ends both loops; an empty list gives FALSE.
    for (const StringNode *entry = VidPidList; entry != NULL && !installed; entry = entry->Next) {
        if (entry->Text[0] == '\0') {
            continue;
        }
        char pattern[32];
        BuildDriverPattern(entry->Text, pattern, sizeof(pattern));
        for (const StringNode *subkey = subkeys; subkey != NULL && !installed; subkey = subkey->Next) {
            if (subkey->Text[0] != '\0') {
                installed = DriverKeyMatches(classKey, subkey->Text, pattern);
            }
        }
    }
    FreeStringList(&subkeys);
    return installed;
}
