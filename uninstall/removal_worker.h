// The step that changes the system.
#pragma once

#include "uninstall_context.h"

// Removes what the gathering step collected; reports a needed restart
// through RebootNeeded. Always returns 0.
LONG PerformUninstall(UninstallContext *Context);
