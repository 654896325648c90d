// The uninstaller's command-line switches.
#pragma once

#include "uninstall_context.h"

// Sets the context's switch flags from `Text`. Returns 0, 8 for a '-' that
// begins no switch, or 10 when "-ensure_" names another Windows.
LONG ParseSwitches(const char *Text, UninstallContext *Context);
