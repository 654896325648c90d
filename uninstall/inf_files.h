// The product's driver INF files on NT: through the driver keys of matched
// devices, and by scanning the INF folder for removable INFs that describe
// a matching device.
#pragma once

#include "uninstall_context.h"

BOOL CollectDriverKeyInfs(const StringNode *driverKeys, const char *windowsFolder, const char *productGuid,
                          StringNode **fileList);
BOOL ScanInfDirectory(const StringNode *vidPidList, const StringNode *hardwareIdList, const char *folder,
                      WindowsVersionCode code, StringNode **fileList, LONG skipInfValidation);
BOOL IsInfUninstallable(const char *infPath, WindowsVersionCode code);
BOOL ListInfModelSections(const char *infPath, StringNode **sections);
// Pushes the INF's precompiled twin (".pnf") and then the INF, each once.
void PushInfWithTwin(StringNode **fileList, const char *infPath);
