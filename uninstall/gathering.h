// Gathering what to remove, before anything is removed.
#pragma once

#include "uninstall_context.h"

// Fills the context's folders and lists. Always returns 0.
LONG CollectUninstallItems(UninstallContext *Context);
// Reads the install record; 1 when its key was opened.
LONG ReadInstallRecord(UninstallContext *Context);
// Adds the service keys whose ImagePath names one of the product's driver
// files; true when one was added.
BOOL CollectServiceKeys(UninstallContext *Context);
