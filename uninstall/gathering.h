// Gathering what to remove, before anything is removed.
#pragma once

#include "uninstall_context.h"

// Fills the context's folders and lists. Always returns 0.
LONG CollectUninstallItems(UninstallContext *context);
