/*
 * Deletes registry keys and values below HKLM and undoes the recorded changes to a few system
 * values. RestoreSystemUpdates walks the record's new values, pairs each with the earlier value of
 * the same name and hands both to RestoreRegistryValue, which acts only when the name matches a
 * fixed target and the live value still equals the recorded new one. The record lies in subkeys of
 * the key it is given, so the restore has to run before that key goes to DeleteRegistryTree.
 * Failures are reported through return values; the context is only read.
 */
#include "registry_removal.h"

#include "device_list.h"
#include "path_checks.h"
#include "registry_helpers.h"
#include "string_list.h"
#include "text_utilities.h"
#include "vid_pid.h"
#include "windows_version.h"

// One size serves the paths, entry names and data of a record. RegEnumValueA reports an entry that
// exceeds it as ERROR_MORE_DATA.
#define RECORD_TEXT_CHARS 1024
// The bus driver writes unsigned 32-bit numbers.
#define MAX_DECIMAL_DIGITS 10
// The digit limit alone is not enough: ten digits reach 9999999999, while 32 bits end at
// 4294967295.
#define MAX_RECORD_NUMBER 0xFFFFFFFFULL
#define RECORD_NEW_VALUES "SystemUpdates_NewValues"
#define RECORD_ORIGINAL_VALUES "SystemUpdates_OriginalValues"
#define USB_FLAGS_KEY "System\\CurrentControlSet\\Control\\UsbFlags"
#define MEDIA_CENTER_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Media Center"

// The system values the bus driver's fixes change, the only ones a record
// may name. A record is outside input: anything else it names is left alone.
typedef struct RecordTarget {
    const char *KeyPath;
    const char *ValueName;
} RecordTarget;

// A key path and a value name have to match within the same row. The null row ends the search
// loop, so it must stay last.
static const RecordTarget MachineTargets[] = {
    {"System\\CurrentControlSet\\Services\\VxD\\MSTCP", "DefaultRcvWindow"},
    {"System\\CurrentControlSet\\Services\\Tcpip\\Parameters", "GlobalMaxTcpWindowSize"},
    {"System\\CurrentControlSet\\Services\\Tcpip\\Parameters", "TcpWindowSize"},
    {"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service", "UseTelephony"},
    {NULL, NULL},
};

static BOOL IsMachineTarget(const char *KeyPath, const char *ValueName)
{
    for (const RecordTarget *target = MachineTargets; target->KeyPath != NULL; ++target) {
        if (EqualsIgnoringCase(KeyPath, target->KeyPath) && EqualsIgnoringCase(ValueName, target->ValueName)) {
            return TRUE;
        }
    }
    return FALSE;
}

// "<user key>\Software\...\Media Center" with "EnableTelephonyNotifications".
static BOOL IsUserTarget(const char *KeyPath, const char *ValueName)
{
    const char *slash = strchr(KeyPath, '\\');
    // The part before the first backslash is the user key and may be any text but an empty one:
    // ".DEFAULT\Software\..." passes this test, "\Software\..." does not.
    if (slash == NULL || slash == KeyPath || !EqualsIgnoringCase(ValueName, "EnableTelephonyNotifications")) {
        return FALSE;
    }
    return EqualsIgnoringCase(slash + 1, MEDIA_CENTER_KEY);
}

// Data the bus driver writes: a REG_DWORD of four bytes, or a REG_SZ of
// decimal digits that fits 32 bits (a terminating zero is tolerated).
static BOOL IsNumericData(DWORD Type, const BYTE *Data, DWORD Length)
{
    if (Type == REG_DWORD) {
        return Data != NULL && Length == 4;
    }
    if (Type != REG_SZ || Data == NULL) {
        return FALSE;
    }
    // The stored length may or may not count the terminator: "65535" with its zero has length 6
    // and is checked as 5 digits. Only one zero is dropped; a second one fails the digit test.
    if (Length != 0 && Data[Length - 1] == '\0') {
        --Length;
    }
    if (Length == 0 || Length > MAX_DECIMAL_DIGITS) {
        return FALSE;
    }
    // 64 bits hold every ten-digit number, so "4294967296" is computed exactly and rejected
    // instead of wrapping to 0.
    ULONGLONG value = 0;
    for (DWORD index = 0; index < Length; ++index) {
        if (Data[index] < '0' || Data[index] > '9') {
            return FALSE;
        }
        value = value * 10 + (ULONGLONG)(Data[index] - '0');
    }
    return value <= MAX_RECORD_NUMBER;
}

// Splits the name into root, key path and value name:
// "\Registry\Machine\System\CurrentControlSet\Services\Tcpip\Parameters\TcpWindowSize" gives
// "Machine", the path from "System" to "Parameters", and "TcpWindowSize". No key is opened until
// the target and both sets of data have passed their checks.
LONG RestoreRegistryValue(UninstallContext *Context, const char *RecordName, DWORD NewType, const BYTE *NewData,
                          DWORD NewLength, DWORD EarlierType, const BYTE *EarlierData, DWORD EarlierLength)
{
    char name[RECORD_TEXT_CHARS];
    // The splitting below writes terminators into the text, so it works on a copy. A name that
    // does not fit is refused, because a cut one could denote a different value.
    if (RecordName == NULL || !CopyText(name, sizeof(name), RecordName) ||
        !StartsWithIgnoringCase(name, "\\Registry\\")) {
        return ERROR_PATH_NOT_FOUND;
    }
    char *root = name + strlen("\\Registry\\");
    char *rootEnd = strchr(root, '\\');
    if (rootEnd == NULL || rootEnd[1] == '\0') {
        return ERROR_PATH_NOT_FOUND;
    }
    *rootEnd = '\0';
    char *keyPath = rootEnd + 1;
    // The last backslash starts the value name, so a value name containing a backslash cannot be
    // expressed in a record.
    char *valueName = strrchr(keyPath, '\\');
    if (valueName == NULL) {
        return ERROR_PATH_NOT_FOUND;
    }
    *valueName++ = '\0';

    HKEY hive = NULL;
    if (EqualsIgnoringCase(root, "Machine") && IsMachineTarget(keyPath, valueName)) {
        hive = HKEY_LOCAL_MACHINE;
    } else if (EqualsIgnoringCase(root, "User") && IsUserTarget(keyPath, valueName)) {
        hive = HKEY_USERS;
    } else {
        return ERROR_PATH_NOT_FOUND;
    }

    BOOL hasEarlier = EarlierData != NULL && EarlierLength != 0;
    // The earlier data is held to the same test as the new data and must share its type, so a
    // restore never changes a number into a text or the reverse.
    if (!IsNumericData(NewType, NewData, NewLength) ||
        (hasEarlier && (EarlierType != NewType || !IsNumericData(EarlierType, EarlierData, EarlierLength)))) {
        return ERROR_INVALID_DATA;
    }

    HKEY key = NULL;
    // The key is opened, not created: if it is missing, the error goes back to the caller and
    // nothing is written.
    LONG status = RegOpenKeyExA(hive, keyPath, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    BYTE live[RECORD_TEXT_CHARS];
    DWORD liveType = REG_NONE;
    // Live data too long for the buffer yields ERROR_MORE_DATA. Neither branch below takes that
    // status, so the value stays and the error is returned.
    DWORD liveLength = sizeof(live);
    status = RegQueryValueExA(key, valueName, NULL, &liveType, live, &liveLength);
    if (status == ERROR_SUCCESS) {
        // A value somebody changed after the bus driver is theirs now.
        BOOL unchanged = liveType == NewType && liveLength == NewLength && memcmp(live, NewData, NewLength) == 0;
        // Without earlier data the value did not exist before the change, so undoing means
        // deleting it. A value that differs is left with status still ERROR_SUCCESS, which counts
        // as handled.
        if (unchanged) {
            status = hasEarlier ? RegSetValueExA(key, valueName, 0, EarlierType, EarlierData, EarlierLength)
                                : RegDeleteValueA(key, valueName);
        }
    } else if (status == ERROR_FILE_NOT_FOUND && !hasEarlier) {
        // Already gone: nothing to undo.
        status = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return status;
}

// Builds the HKLM path of one record subkey. In the driver-key form "{guid}\0001" becomes
// "System\CurrentControlSet\Control\Class\{guid}\0001\" plus Subkey, with Services\Class as the
// base from Windows 98 to ME. In the other form Key is already a full path.
static BOOL FormRecordPath(const UninstallContext *Context, const char *Key, LONG Form, const char *Subkey, char *Path,
                           size_t PathSize)
{
    if (Form == RESTORE_FORM_DRIVER_KEY) {
        const char *slash = LastBackslash(Key);
        char classText[64];
        GUID classGuid;
        // The class text may have at most 63 characters, which leaves the last byte for the
        // terminator. Both halves of Key are checked because they become part of a registry path.
        if (slash == NULL || (size_t)(slash - Key) >= sizeof(classText) || !IsPlainFileName(slash + 1)) {
            return FALSE;
        }
        memcpy(classText, Key, (size_t)(slash - Key));
        classText[slash - Key] = '\0';
        if (!ParseGuidString(classText, &classGuid)) {
            return FALSE;
        }
        const char *classBase = Context->WindowsCode >= WINDOWS_CODE_98 && Context->WindowsCode <= WINDOWS_CODE_ME
                                    ? "System\\CurrentControlSet\\Services\\Class"
                                    : "System\\CurrentControlSet\\Control\\Class";
        return JoinText3(Path, PathSize, classBase, "\\", Key) && AppendText(Path, PathSize, "\\") &&
               AppendText(Path, PathSize, Subkey);
    }
    return JoinText3(Path, PathSize, Key, "\\", Subkey);
}

LONG RestoreSystemUpdates(UninstallContext *Context, const char *Key, LONG Form)
{
    char newPath[RECORD_TEXT_CHARS];
    char earlierPath[RECORD_TEXT_CHARS];
    // A malformed driver key also ends here, so ERROR_BUFFER_OVERFLOW does not always mean that a
    // path was too long.
    if (!FormRecordPath(Context, Key, Form, RECORD_NEW_VALUES, newPath, sizeof(newPath)) ||
        !FormRecordPath(Context, Key, Form, RECORD_ORIGINAL_VALUES, earlierPath, sizeof(earlierPath))) {
        return ERROR_BUFFER_OVERFLOW;
    }

    HKEY newValues = NULL;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, newPath, 0, KEY_READ, &newValues);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    HKEY earlierValues = NULL;
    status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, earlierPath, 0, KEY_READ, &earlierValues);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        // Treating every entry as one without an earlier value would delete
        // values that are to be put back.
        RegCloseKey(newValues);
        return status;
    }
    // Only ERROR_FILE_NOT_FOUND gets this far. With no handle, each entry below counts as having
    // no earlier value.
    if (status != ERROR_SUCCESS) {
        earlierValues = NULL;
    }

    LONG result = ERROR_SUCCESS;
    // The loop only reads the record keys and changes values elsewhere, so the indexes stay stable
    // while entries are restored. A failed entry does not stop the others; result keeps the last
    // failure.
    for (DWORD index = 0;; ++index) {
        char name[RECORD_TEXT_CHARS];
        BYTE data[RECORD_TEXT_CHARS];
        // RegEnumValueA overwrites both sizes with the actual lengths, so they have to be set
        // again for each entry.
        DWORD nameChars = sizeof(name);
        DWORD dataLength = sizeof(data);
        DWORD type = REG_NONE;
        status = RegEnumValueA(newValues, index, name, &nameChars, NULL, &type, data, &dataLength);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS) {
            // An entry too long for the buffers is not the product's; the
            // entries behind it are still restored.
            result = status;
            // Only an oversized entry is skipped. The loop has no upper bound of its own, so an
            // error that came back for each index would keep it running forever.
            if (status == ERROR_MORE_DATA) {
                continue;
            }
            break;
        }
        BYTE earlier[RECORD_TEXT_CHARS];
        DWORD earlierLength = 0;
        DWORD earlierType = REG_NONE;
        if (earlierValues != NULL) {
            earlierLength = sizeof(earlier);
            status = RegQueryValueExA(earlierValues, name, NULL, &earlierType, earlier, &earlierLength);
            if (status == ERROR_FILE_NOT_FOUND) {
                // Length 0 tells RestoreRegistryValue that the value was absent before.
                earlierLength = 0;
            } else if (status != ERROR_SUCCESS) {
                // An earlier value that cannot be read must not pass for an absent one, or the
                // live value would be deleted instead of put back.
                result = status;
                continue;
            }
        }
        status = RestoreRegistryValue(Context, name, type, data, dataLength, earlierType,
                                      earlierLength != 0 ? earlier : NULL, earlierLength);
        if (status != ERROR_SUCCESS) {
            result = status;
        }
    }
    if (earlierValues != NULL) {
        RegCloseKey(earlierValues);
    }
    RegCloseKey(newValues);
    return result;
}

// At least two components, none of them empty.
static BOOL IsDeletableKeyPath(const char *KeyPath)
{
    const char *slash = LastBackslash(KeyPath);
    // "Software" alone has no backslash and is refused, which keeps whole top-level branches out
    // of reach.
    if (KeyPath[0] == '\0' || KeyPath[0] == '\\' || slash == NULL || slash[1] == '\0') {
        return FALSE;
    }
    return strstr(KeyPath, "\\\\") == NULL;
}

// Works depth first, because on Windows NT RegDeleteKeyA refuses a key that still has subkeys. The
// results of the recursive calls are not collected: there, a subkey that stays makes the deletion
// of its parent fail, and that reaches the caller.
BOOL DeleteRegistryTree(const char *KeyPath)
{
    // The path is checked before anything below it is visited: "Enum\Root\"
    // would otherwise take every root device with it.
    if (KeyPath == NULL || !IsDeletableKeyPath(KeyPath)) {
        return FALSE;
    }
    StringNode *subkeys = NULL;
    // The names are collected before anything is deleted, so the deletions cannot shift an
    // enumeration in progress.
    ListSubkeysAtPath(&subkeys, KeyPath);
    for (const StringNode *subkey = subkeys; subkey != NULL; subkey = subkey->Next) {
        size_t size = strlen(KeyPath) + 1 + strlen(subkey->Text) + 1;
        char *child = (char *)HeapAlloc(GetProcessHeap(), 0, size);
        if (child == NULL) {
            continue;
        }
        if (JoinText3(child, size, KeyPath, "\\", subkey->Text)) {
            DeleteRegistryTree(child);
        }
        HeapFree(GetProcessHeap(), 0, child);
    }
    FreeStringList(&subkeys);

    const char *slash = LastBackslash(KeyPath);
    // The path check guarantees a backslash. For "Software\Vendor\Tool" it is at offset 15, so the
    // parent is "Software\Vendor" and the key to delete is "Tool".
    size_t parentLength = (size_t)(slash - KeyPath);
    char *parentPath = (char *)HeapAlloc(GetProcessHeap(), 0, parentLength + 1);
    if (parentPath == NULL) {
        return FALSE;
    }
    memcpy(parentPath, KeyPath, parentLength);
    parentPath[parentLength] = '\0';
    HKEY parent = NULL;
    BOOL deleted = FALSE;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parentPath, 0, KEY_ALL_ACCESS, &parent) == ERROR_SUCCESS) {
        deleted = RegDeleteKeyA(parent, slash + 1) == ERROR_SUCCESS;
        RegCloseKey(parent);
    }
    HeapFree(GetProcessHeap(), 0, parentPath);
    return deleted;
}

// One failure does not stop the remaining items, and an empty list gives TRUE.
BOOL DeleteRegistryValues(const RegistryValueItem *Values)
{
    BOOL every = TRUE;
    for (const RegistryValueItem *item = Values; item != NULL; item = item->Next) {
        // A key that denies the change keeps its value and its security:
        // its DACL is never replaced to get through.
        HKEY key = NULL;
        BOOL deleted = FALSE;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, item->KeyPath, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            deleted = RegDeleteValueA(key, item->ValueName) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
        if (!deleted) {
            every = FALSE;
        }
    }
    return every;
}

static void AppendHex4(char *Buffer, size_t BufferSize, ULONG Value)
{
    static const char hexDigits[] = "0123456789ABCDEF";
    char digits[5];
    // Filled from the right, so short numbers get leading zeros: 0x5C6 becomes "05C6". Bits above
    // the low 16 are dropped.
    for (int position = 3; position >= 0; --position) {
        digits[position] = hexDigits[Value & 0xF];
        Value >>= 4;
    }
    digits[4] = '\0';
    AppendText(Buffer, BufferSize, digits);
}

BOOL DeleteUsbSerialNumberFlags(const StringNode *VidPidList)
{
    // The key is only opened: a missing one has no flags to delete.
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, USB_FLAGS_KEY, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        return FALSE;
    }
    BOOL deleted = FALSE;
    for (const StringNode *entry = VidPidList; entry != NULL; entry = entry->Next) {
        ULONG vendor = 0, product = 0;
        BOOL hasProduct = FALSE;
        // A flag names a vendor and a product; an entry without a product
        // ID names no flag.
        if (!ReadVidPidEntry(entry->Text, &vendor, &product, &hasProduct) || !hasProduct) {
            continue;
        }
        // Vendor 0x1234 and product 0x00AB give "IgnoreHWSerNum123400AB", 22 characters, so the
        // buffer cannot cut the name.
        char name[32];
        CopyText(name, sizeof(name), "IgnoreHWSerNum");
        AppendHex4(name, sizeof(name), vendor);
        AppendHex4(name, sizeof(name), product);
        // A flag that does not exist is no error; it just leaves the result as it was.
        if (RegDeleteValueA(key, name) == ERROR_SUCCESS) {
            deleted = TRUE;
        }
    }
    RegCloseKey(key);
    return deleted;
}
