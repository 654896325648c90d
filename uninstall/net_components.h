// Removal of the network components the product lists, through the
// network configuration objects.
#pragma once

#include "uninstall_context.h"

// 0 when the component was removed; S_FALSE when it is not installed or the
// user skipped it; otherwise the failing result.
HRESULT DeinstallNetComponent(LPCWSTR ComponentId, UninstallContext *Context, LONG *RebootNeeded);
HRESULT OpenNetCfgWriteLocked(LPCWSTR ClientDescription, INetCfg **NetCfg, UninstallContext *Context);
HRESULT CloseNetCfg(INetCfg *NetCfg);
// IDRETRY or IDCANCEL. A quiet run asks nobody: Cancel.
int PromptNetCfgLockHolder(UninstallContext *Context, LPCWSTR HolderName);
