#include "registry_helpers.h"

#include "string_list.h"

BOOL ListSubkeys(StringNode **head, HKEY key)
{
    BOOL listed = FALSE;
    for (DWORD index = 0;; ++index) {
        char name[UNINSTALL_TEXT_CHARS];
        DWORD nameChars = sizeof(name);
        if (RegEnumKeyExA(key, index, name, &nameChars, NULL, NULL, NULL, NULL) != ERROR_SUCCESS)
            break;
        if (PushStringNode(head, name))
            listed = TRUE;
    }
    RegCloseKey(key);
    return listed;
}

BOOL SetStringValue(HKEY key, const char *valueName, const char *text)
{
    DWORD size = (DWORD)strlen(text) + 1;
    return RegSetValueExA(key, valueName, 0, REG_SZ, (const BYTE *)text, size) == ERROR_SUCCESS;
}

BOOL ReadStringValue(const char *valueName, char *buffer, DWORD bufferSize, HKEY key)
{
    DWORD type = REG_NONE;
    DWORD size = bufferSize;
    LSTATUS status = RegQueryValueExA(key, valueName, NULL, &type, (LPBYTE)buffer, &size);
    BOOL isString = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    if (status != ERROR_SUCCESS || !isString || bufferSize == 0) {
        if (bufferSize != 0)
            buffer[0] = '\0';
        return FALSE;
    }
    // An empty value reads as an empty text; otherwise the last byte returned
    // is replaced by the terminating zero.
    buffer[size == 0 ? 0 : size - 1] = '\0';
    return TRUE;
}

BOOL KeyExists(const char *keyPath)
{
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    RegCloseKey(key);
    return TRUE;
}

BOOL ReadStringAtPath(const char *keyPath, const char *valueName, char *buffer, DWORD bufferSize)
{
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        if (bufferSize != 0)
            buffer[0] = '\0';
        return FALSE;
    }
    BOOL read = ReadStringValue(valueName, buffer, bufferSize, key);
    RegCloseKey(key);
    return read;
}

BOOL ListSubkeysAtPath(StringNode **head, const char *keyPath)
{
    HKEY key = NULL;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return FALSE;
    return ListSubkeys(head, key);
}
