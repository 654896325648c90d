// Whether the process runs with the Administrators group in its token.
#pragma once

#include "uninstall_context.h"

// True when the process token holds BUILTIN\Administrators, whatever the
// group's attributes (a deny-only group counts too). A token or group list
// that cannot be read gives false: the run is then refused, not attempted.
BOOL IsAdministrator(void);

// Enables SeShutdownPrivilege in the process token; failures are ignored.
void EnableShutdownPrivilege(void);
