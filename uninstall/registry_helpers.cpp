/*
 * Wraps the registry calls for listing subkeys and for reading and writing string values. The
 * routines that take a path open it under HKEY_LOCAL_MACHINE and pass the open key to the ones
 * that work on a key. Who closes that key differs: ListSubkeys does it itself, while
 * ReadStringValue leaves it to its caller.
 */
#include "registry_helpers.h"

#include "string_list.h"

BOOL ListSubkeys(StringNode **Head, HKEY Key)
{
    BOOL listed = FALSE;
    for (DWORD index = 0;; ++index) {
        char name[UNINSTALL_TEXT_CHARS];
        // The call overwrites this with the length of the name, so it is set to the full buffer
        // size on every pass.
        DWORD nameChars = sizeof(name);
        if (RegEnumKeyExA(Key, index, name, &nameChars, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) {
            break;
        }
        if (PushStringNode(Head, name)) {
            listed = TRUE;
        }
    }
    RegCloseKey(Key);
    return listed;
}

BOOL SetStringValue(HKEY Key, const char *ValueName, const char *Text)
{
    DWORD size = (DWORD)strlen(Text) + 1;
    return RegSetValueExA(Key, ValueName, 0, REG_SZ, (const BYTE *)Text, size) == ERROR_SUCCESS;
}

BOOL ReadStringValue(const char *ValueName, char *Buffer, DWORD BufferSize, HKEY Key)
{
    DWORD type = REG_NONE;
    DWORD size = BufferSize;
    LSTATUS status = RegQueryValueExA(Key, ValueName, NULL, &type, (LPBYTE)Buffer, &size);
    BOOL isString = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    // A value of another type may already have filled the buffer, so it is emptied on refusal.
    // With a zero size nothing is written at all.
    if (status != ERROR_SUCCESS || !isString || BufferSize == 0) {
        if (BufferSize != 0) {
            Buffer[0] = '\0';
        }
        return FALSE;
    }
    // An empty value reads as an empty text; otherwise the last byte returned
    // is replaced by the terminating zero.
    Buffer[size == 0 ? 0 : size - 1] = '\0';
    return TRUE;
}

BOOL KeyExists(const char *KeyPath)
{
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return FALSE;
    }
    RegCloseKey(key);
    return TRUE;
}

BOOL ReadStringAtPath(const char *KeyPath, const char *ValueName, char *Buffer, DWORD BufferSize)
{
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        if (BufferSize != 0) {
            Buffer[0] = '\0';
        }
        return FALSE;
    }
    BOOL read = ReadStringValue(ValueName, Buffer, BufferSize, key);
    RegCloseKey(key);
    return read;
}

BOOL ListSubkeysAtPath(StringNode **Head, const char *KeyPath)
{
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return FALSE;
    }
    // ListSubkeys closes the key, so closing it here as well would be a second close.
    return ListSubkeys(Head, key);
}
