#include "removal_worker.h"

#include "windows_version.h"

// Interim form: the removal steps (devices, registry, files, install folder,
// network components) are not built yet. This does only what the main flow
// relies on: the result 0 and the restart request that the device step of an
// ordinary run makes (on NT unless the service keys are kept, always on
// Windows 9x).
LONG PerformUninstall(UninstallContext *context)
{
    if (context->WindowsCode < WINDOWS_CODE_FIRST_NT_FAMILY || !context->LeaveServiceRegistryKey)
        context->RebootNeeded = 1;
    return 0;
}
