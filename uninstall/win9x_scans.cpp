/*
 * Walks the Windows 9x registry and adds what it finds to lists in the context: device and class
 * keys to KeyList, INF files to FileList, setup values to ValueList. The device scans match by key
 * name, by VID/PID numbers or by the HardwareId value, and gather the Driver values of the matches
 * in Win9xDriverKeyList. The class key step builds its paths from that list, so it has to follow
 * every device scan. Nothing is deleted here.
 */
#include "win9x_scans.h"

#include "device_work.h"
#include "path_checks.h"
#include "registry_helpers.h"
#include "string_list.h"
#include "text_utilities.h"
#include "vid_pid.h"
#include "device_list.h"
#include "windows_version.h"

#define ENUM_KEY "Enum"
#define WIN9X_CLASS_KEY "System\\CurrentControlSet\\Services\\Class"
#define OEM_NAME_KEY "Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name"
#define INF_PATH_BYTES 128
// A 32-bit number has at most eight hexadecimal digits.
#define MAX_HEX_NUMBER_DIGITS 8
#define PROVIDER_NAME_BYTES 1024

// A relative key name of one or more components, none of them empty: the
// form a "Driver" value must have before a path is built from it.
static BOOL IsRelativeKeyName(const char *Name)
{
    size_t length = strlen(Name);
    // The length test comes first, so Name[length - 1] is not evaluated for an empty text.
    // "Net\0001" passes, while "\Net", "Net\" and a name with a doubled backslash are refused.
    return length != 0 && Name[0] != '\\' && Name[length - 1] != '\\' && strstr(Name, "\\\\") == NULL;
}

// Looks exactly one level below KeyPath, reading Driver from each subkey. TRUE means that at least
// one value was pushed; FALSE does not tell a missing key from one without usable Driver values.
BOOL CollectDriverValues(const char *KeyPath, StringNode **List)
{
    StringNode *subkeys = NULL;
    ListSubkeysAtPath(&subkeys, KeyPath);
    BOOL pushed = FALSE;
    for (const StringNode *subkey = subkeys; subkey != NULL; subkey = subkey->Next) {
        char path[UNINSTALL_TEXT_CHARS];
        char driver[UNINSTALL_TEXT_CHARS];
        if (JoinText3(path, sizeof(path), KeyPath, "\\", subkey->Text) &&
            ReadStringAtPath(path, "Driver", driver, sizeof(driver)) && IsRelativeKeyName(driver) &&
            PushStringNode(List, driver)) {
            pushed = TRUE;
        }
    }
    FreeStringList(&subkeys);
    return pushed;
}

// Takes the entry as a device key directly below the enumerator, with its instances one level
// further down. The key is pushed before its drivers are looked for, so FALSE can also come back
// for a key that was listed.
BOOL CollectEnumeratorHardwareIdKey(const char *EnumeratorPath, const char *HardwareIdEntry, UninstallContext *Context)
{
    char path[UNINSTALL_TEXT_CHARS];
    // An empty entry would name the enumerator itself.
    if (!IsPlainFileName(HardwareIdEntry) || !JoinText3(path, sizeof(path), EnumeratorPath, "\\", HardwareIdEntry) ||
        !KeyExists(path)) {
        return FALSE;
    }
    PushStringNode(&Context->KeyList, path);
    return CollectDriverValues(path, &Context->Win9xDriverKeyList);
}

// Here the entry stands directly below Enum, in the enumerator's place, so Driver values lie one
// level deeper than CollectDriverValues reaches from it: Enum\entry\device\instance. That is why
// each device gets its own call. TRUE says only that the key exists.
BOOL CollectEnumHardwareIdKey(const char *HardwareIdEntry, UninstallContext *Context)
{
    char path[UNINSTALL_TEXT_CHARS];
    if (!IsPlainFileName(HardwareIdEntry) || !JoinText3(path, sizeof(path), ENUM_KEY, "\\", HardwareIdEntry) ||
        !KeyExists(path)) {
        return FALSE;
    }
    PushStringNode(&Context->KeyList, path);
    StringNode *devices = NULL;
    ListSubkeysAtPath(&devices, path);
    for (const StringNode *device = devices; device != NULL; device = device->Next) {
        char devicePath[UNINSTALL_TEXT_CHARS];
        if (JoinText3(devicePath, sizeof(devicePath), path, "\\", device->Text)) {
            CollectDriverValues(devicePath, &Context->Win9xDriverKeyList);
        }
    }
    FreeStringList(&devices);
    return TRUE;
}

// Reads hexadecimal digits at *text; false when there are none.
static BOOL ReadHexNumber(const char **Text, ULONG *Value)
{
    ULONG result = 0;
    const char *start = *Text;
    // Eight digits fill the 32-bit result; a ninth would shift the first one out. Any further
    // digits stay unread at *Text.
    while (HexDigitValue(**Text) != HEX_DIGIT_NONE && *Text - start < MAX_HEX_NUMBER_DIGITS) {
        result = (result << 4) | HexDigitValue(**Text);
        ++*Text;
    }
    *Value = result;
    return *Text != start;
}

// "VID_<hex>&PID_<hex>" at the start of a device key name (any case): the
// count of numbers read, 0 to 2.
static int ReadDeviceVidPid(const char *Name, ULONG *Vendor, ULONG *Product)
{
    // "VID_1B3C&PID_0A25&MI_00" gives 2 with 0x1B3C and 0x0A25, the rest being ignored; "VID_1B3C"
    // gives 1. A ninth vendor digit also ends in 1, because "&PID_" is then not found where
    // reading stopped.
    if (!StartsWithIgnoringCase(Name, "VID_")) {
        return 0;
    }
    const char *position = Name + 4;
    if (!ReadHexNumber(&position, Vendor)) {
        return 0;
    }
    if (!StartsWithIgnoringCase(position, "&PID_")) {
        return 1;
    }
    position += 5;
    return ReadHexNumber(&position, Product) ? 2 : 1;
}

// Compares the device keys below every enumerator with the VID/PID entries. The result is TRUE
// only when a matching key also yielded a Driver value, so keys may have been listed even when it
// is FALSE.
BOOL CollectEnumVidPidKeys(UninstallContext *Context)
{
    BOOL found = FALSE;
    StringNode *enumerators = NULL;
    ListSubkeysAtPath(&enumerators, ENUM_KEY);
    for (const StringNode *enumerator = enumerators; enumerator != NULL; enumerator = enumerator->Next) {
        char enumeratorPath[UNINSTALL_TEXT_CHARS];
        if (!JoinText3(enumeratorPath, sizeof(enumeratorPath), ENUM_KEY, "\\", enumerator->Text)) {
            continue;
        }
        StringNode *devices = NULL;
        ListSubkeysAtPath(&devices, enumeratorPath);
        for (const StringNode *device = devices; device != NULL; device = device->Next) {
            ULONG deviceVendor = 0, deviceProduct = 0;
            int numbers = ReadDeviceVidPid(device->Text, &deviceVendor, &deviceProduct);
            if (numbers == 0) {
                continue;
            }
            for (const StringNode *entry = Context->VidPidList; entry != NULL; entry = entry->Next) {
                ULONG vendor = 0, product = 0;
                BOOL hasProduct = FALSE;
                if (!ReadVidPidEntry(entry->Text, &vendor, &product, &hasProduct)) {
                    continue;
                }
                // An entry without a product takes any product of its vendor. For a full entry the
                // count must be 2: a key name without a product leaves deviceProduct at 0, which
                // "1B3C/0000" would otherwise match.
                BOOL matches = hasProduct ? numbers == 2 && vendor == deviceVendor && product == deviceProduct
                                          : vendor == deviceVendor;
                if (!matches) {
                    continue;
                }
                char path[UNINSTALL_TEXT_CHARS];
                if (JoinText3(path, sizeof(path), enumeratorPath, "\\", device->Text)) {
                    PushStringNode(&Context->KeyList, path);
                    if (CollectDriverValues(path, &Context->Win9xDriverKeyList)) {
                        found = TRUE;
                    }
                }
                // One matching entry settles this device; going on would push the same key again
                // for each further match, such as "1B3C" after "1B3C/0A25".
                break;
            }
        }
        FreeStringList(&devices);
    }
    FreeStringList(&enumerators);
    return found;
}

// Matches on the HardwareId value stored in each instance, not on key names. An instance with a
// match but no usable Driver value still counts as a hit, so the caller can list its device key.
BOOL CollectInstanceDriverKeys(const char *DeviceKeyPath, const StringNode *HardwareIdList, StringNode **DriverKeys)
{
    StringNode *instances = NULL;
    ListSubkeysAtPath(&instances, DeviceKeyPath);
    BOOL hit = FALSE;
    for (const StringNode *instance = instances; instance != NULL; instance = instance->Next) {
        char path[UNINSTALL_TEXT_CHARS];
        char hardwareId[HARDWARE_ID_CHARS];
        if (!JoinText3(path, sizeof(path), DeviceKeyPath, "\\", instance->Text) ||
            !ReadStringAtPath(path, "HardwareId", hardwareId, sizeof(hardwareId)) ||
            !MatchHardwareId(hardwareId, NULL, HardwareIdList)) {
            continue;
        }
        hit = TRUE;
        char driver[UNINSTALL_TEXT_CHARS];
        if (ReadStringAtPath(path, "Driver", driver, sizeof(driver)) && IsRelativeKeyName(driver)) {
            PushStringNode(DriverKeys, driver);
        }
    }
    FreeStringList(&instances);
    return hit;
}

BOOL CollectEnumeratorDevices(const char *EnumeratorPath, UninstallContext *Context)
{
    StringNode *devices = NULL;
    ListSubkeysAtPath(&devices, EnumeratorPath);
    BOOL added = FALSE;
    for (const StringNode *device = devices; device != NULL; device = device->Next) {
        char path[UNINSTALL_TEXT_CHARS];
        // The order of these tests matters: a device key is pushed only after one of its instances
        // has matched. The whole device key is then listed, not just that instance, and its Driver
        // values are already gathered.
        if (JoinText3(path, sizeof(path), EnumeratorPath, "\\", device->Text) &&
            CollectInstanceDriverKeys(path, Context->HardwareIdList, &Context->Win9xDriverKeyList) &&
            PushStringNode(&Context->KeyList, path)) {
            added = TRUE;
        }
    }
    FreeStringList(&devices);
    return added;
}

// Returns whether there were any Driver values to work from, not whether a class key or an INF
// file was found.
BOOL CollectWin9xClassKeys(UninstallContext *Context)
{
    for (const StringNode *entry = Context->Win9xDriverKeyList; entry != NULL; entry = entry->Next) {
        char path[UNINSTALL_TEXT_CHARS];
        if (!JoinText3(path, sizeof(path), WIN9X_CLASS_KEY, "\\", entry->Text)) {
            continue;
        }
        // A Driver value of "Net\0003" leads to System\CurrentControlSet\Services\Class\Net\0003.
        // The key is listed before InfPath is read, so it stays listed when there is no INF name;
        // the checks below decide only about the file.
        PushStringNode(&Context->KeyList, path);
        char infName[INF_PATH_BYTES];
        if (!ReadStringAtPath(path, "InfPath", infName, sizeof(infName))) {
            continue;
        }
        char marker[UNINSTALL_TEXT_CHARS];
        char provider[PROVIDER_NAME_BYTES];
        // Two signs allow the INF file to be listed: a subkey named after the product GUID, or
        // else a ProviderName other than "Microsoft". A ProviderName that cannot be read does not
        // count as a sign.
        BOOL isProducts =
            JoinText3(marker, sizeof(marker), path, "\\", Context->Product->ProductGuid) && KeyExists(marker);
        if (!isProducts) {
            isProducts = ReadStringAtPath(path, "ProviderName", provider, sizeof(provider)) &&
                         !EqualsIgnoringCase(provider, "Microsoft");
        }
        // A plain INF name only: the file is looked for in inf\other alone.
        const char *dot = strrchr(infName, '.');
        char infPath[MAX_PATH];
        // The last dot decides, so "a.b.inf" passes and "a.inf.bak" does not. The NULL test has to
        // precede the comparison for names without a dot.
        if (isProducts && IsPlainFileName(infName) && dot != NULL && EqualsIgnoringCase(dot, ".inf") &&
            JoinText3(infPath, sizeof(infPath), Context->WindowsFolder, "\\inf\\other\\", infName)) {
            PushStringNode(&Context->FileList, infPath);
        }
    }
    return Context->Win9xDriverKeyList != NULL;
}

static void CollectOemNameValues(UninstallContext *Context)
{
    HKEY key = NULL;
    // Without a prefix there is nothing to recognise the product's value names by, so the scan is
    // skipped.
    if (Context->Product->FilePrefix == NULL || Context->Product->FilePrefix[0] == '\0' ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, OEM_NAME_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        char name[UNINSTALL_TEXT_CHARS];
        // RegEnumValueA overwrites the size with the length of the name it returned, so it is set
        // anew for each call.
        DWORD nameChars = sizeof(name);
        LONG status = RegEnumValueA(key, index, name, &nameChars, NULL, NULL, NULL, NULL);
        // A name too long for the buffer is passed over and the next index tried. Any other
        // failure, including the normal end of the values, leaves the loop.
        if (status == ERROR_MORE_DATA) {
            continue;
        }
        if (status != ERROR_SUCCESS) {
            break;
        }
        if (!ContainsIgnoringCase(name, Context->Product->FilePrefix)) {
            continue;
        }
        // The context's list takes over the item, which comes from the process heap and must be
        // released there. Items go in at the head, so they end up in reverse order of enumeration.
        RegistryValueItem *item =
            (RegistryValueItem *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(RegistryValueItem));
        if (item == NULL) {
            break;
        }
        CopyText(item->KeyPath, sizeof(item->KeyPath), OEM_NAME_KEY);
        CopyText(item->ValueName, sizeof(item->ValueName), name);
        item->Next = Context->ValueList;
        Context->ValueList = item;
    }
    RegCloseKey(key);
}

void CollectWin9xItems(UninstallContext *Context)
{
    for (const StringNode *entry = Context->HardwareIdList; entry != NULL; entry = entry->Next) {
        // An ID may name a key in any of these three places, so all are tried, and a miss in one
        // does not stop the others.
        CollectEnumHardwareIdKey(entry->Text, Context);
        CollectEnumeratorHardwareIdKey(ENUM_KEY "\\Root", entry->Text, Context);
        CollectEnumeratorHardwareIdKey(ENUM_KEY "\\SW", entry->Text, Context);
    }
    CollectEnumVidPidKeys(Context);
    CollectOemNameValues(Context);
    if (Context->WindowsCode == WINDOWS_CODE_ME) {
        CollectEnumeratorDevices(ENUM_KEY "\\USBSTOR", Context);
    }
    // For these enumerators the device key names are not compared; the HardwareId values of the
    // instances decide.
    CollectEnumeratorDevices(ENUM_KEY "\\PCI", Context);
    CollectEnumeratorDevices(ENUM_KEY "\\TQCEB", Context);
    CollectWin9xClassKeys(Context);
}
