// The small registry routines the whole uninstaller uses.
#pragma once

#include "uninstall_context.h"

// Pushes every subkey name of `Key` to the list, closes the key, and reports
// whether at least one name was listed.
BOOL ListSubkeys(StringNode **Head, HKEY Key);
// Writes `Text` as REG_SZ, counting its terminating zero.
BOOL SetStringValue(HKEY Key, const char *ValueName, const char *Text);
// Reads a string value (REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ) into the
// buffer; the last byte returned becomes the terminating zero. Anything else
// empties the buffer and gives false. The key stays open: callers read
// several values of one key.
BOOL ReadStringValue(const char *ValueName, char *Buffer, DWORD BufferSize, HKEY Key);
// Opens the HKLM key for reading, reads one string value, closes the key.
BOOL ReadStringAtPath(const char *KeyPath, const char *ValueName, char *Buffer, DWORD BufferSize);
// Lists the subkeys of an HKLM key (see ListSubkeys); false when it does not open.
BOOL ListSubkeysAtPath(StringNode **Head, const char *KeyPath);
// True when the HKLM key opens for reading.
BOOL KeyExists(const char *KeyPath);
