// The gathering on the Windows 9x family: device keys, class keys, INF files
// and setup values found by walking that registry layout.
#pragma once

#include "uninstall_context.h"

// The whole scan, in its order (after the common gathering steps).
void CollectWin9xItems(UninstallContext *context);

BOOL CollectDriverValues(const char *keyPath, StringNode **list);
BOOL CollectEnumeratorHardwareIdKey(const char *enumeratorPath, const char *hardwareIdEntry, UninstallContext *context);
BOOL CollectEnumHardwareIdKey(const char *hardwareIdEntry, UninstallContext *context);
BOOL CollectEnumVidPidKeys(UninstallContext *context);
BOOL CollectInstanceDriverKeys(const char *deviceKeyPath, const StringNode *hardwareIdList, StringNode **driverKeys);
BOOL CollectEnumeratorDevices(const char *enumeratorPath, UninstallContext *context);
BOOL CollectWin9xClassKeys(UninstallContext *context);
