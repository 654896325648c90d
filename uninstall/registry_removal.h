// Registry removal: whole keys, single values, the USB serial-number flags,
// and the restore of the system values the bus driver changed.
#pragma once

#include "uninstall_context.h"

// The forms of the key RestoreSystemUpdates is given.
#define RESTORE_FORM_DRIVER_KEY 0 // "{class guid}\NNNN" as SPDRP_DRIVER gives it (NT)
#define RESTORE_FORM_KEY_PATH 1   // a full HKLM key path (Windows 9x key list)

// Puts back the values of the record under `Key`. ERROR_FILE_NOT_FOUND when
// the key has no record, ERROR_SUCCESS when every entry was restored or left
// alone on purpose, else the last failure.
LONG RestoreSystemUpdates(UninstallContext *Context, const char *Key, LONG Form);
// The restore rule for one record entry; earlierData null or earlierLength 0
// means no earlier value was recorded.
LONG RestoreRegistryValue(UninstallContext *Context, const char *RecordName, DWORD NewType, const BYTE *NewData,
                          DWORD NewLength, DWORD EarlierType, const BYTE *EarlierData, DWORD EarlierLength);
// Deletes an HKLM key with everything below it; true when the key itself went.
BOOL DeleteRegistryTree(const char *KeyPath);
// Deletes every listed value; true when each was deleted.
BOOL DeleteRegistryValues(const RegistryValueItem *Values);
// Deletes the IgnoreHWSerNum flags of the entries; true when one was deleted.
BOOL DeleteUsbSerialNumberFlags(const StringNode *VidPidList);
