// The product's driver INF files on NT: through the driver keys of matched
// devices, and by scanning the INF folder for removable INFs that describe
// a matching device.
#pragma once

#include "uninstall_context.h"

BOOL CollectDriverKeyInfs(const StringNode *DriverKeys, const char *WindowsFolder, const char *ProductGuid,
                          StringNode **FileList);
BOOL ScanInfDirectory(const StringNode *VidPidList, const StringNode *HardwareIdList, const char *Folder,
                      WindowsVersionCode Code, StringNode **FileList, LONG SkipInfValidation);
BOOL IsInfUninstallable(const char *InfPath, WindowsVersionCode Code);
BOOL ListInfModelSections(const char *InfPath, StringNode **Sections);
// Pushes the INF's precompiled twin (".pnf") and then the INF, each once.
void PushInfWithTwin(StringNode **FileList, const char *InfPath);
