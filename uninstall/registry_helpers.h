// The small registry routines the whole uninstaller uses.
#pragma once

#include "uninstall_context.h"

// Pushes every subkey name of `key` to the list, closes the key, and reports
// whether at least one name was listed.
BOOL ListSubkeys(StringNode **head, HKEY key);
// Writes `text` as REG_SZ, counting its terminating zero.
BOOL SetStringValue(HKEY key, const char *valueName, const char *text);
// Reads a string value (REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ) into the
// buffer; the last byte returned becomes the terminating zero. Anything else
// empties the buffer and gives false. The key stays open: callers read
// several values of one key.
BOOL ReadStringValue(const char *valueName, char *buffer, DWORD bufferSize, HKEY key);
// Opens the HKLM key for reading, reads one string value, closes the key.
BOOL ReadStringAtPath(const char *keyPath, const char *valueName, char *buffer, DWORD bufferSize);
// Lists the subkeys of an HKLM key (see ListSubkeys); false when it does not open.
BOOL ListSubkeysAtPath(StringNode **head, const char *keyPath);
// True when the HKLM key opens for reading.
BOOL KeyExists(const char *keyPath);
