// The gathering on the Windows 9x family: device keys, class keys, INF files
// and setup values found by walking that registry layout.
#pragma once

#include "uninstall_context.h"

// The whole scan, in its order (after the common gathering steps).
void CollectWin9xItems(UninstallContext *Context);

BOOL CollectDriverValues(const char *KeyPath, StringNode **List);
BOOL CollectEnumeratorHardwareIdKey(const char *EnumeratorPath, const char *HardwareIdEntry, UninstallContext *Context);
BOOL CollectEnumHardwareIdKey(const char *HardwareIdEntry, UninstallContext *Context);
BOOL CollectEnumVidPidKeys(UninstallContext *Context);
BOOL CollectInstanceDriverKeys(const char *DeviceKeyPath, const StringNode *HardwareIdList, StringNode **DriverKeys);
BOOL CollectEnumeratorDevices(const char *EnumeratorPath, UninstallContext *Context);
BOOL CollectWin9xClassKeys(UninstallContext *Context);
