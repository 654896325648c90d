// The install folder step of the worker: what of the product's own folder
// can go now goes, the rest (the running program first of all) is deleted
// at the next restart.
#pragma once

#include "uninstall_context.h"

// Empties the install folder and schedules what is left; does nothing unless
// the folder passes IsRemovableInstallFolder.
void RemoveInstallFolder(UninstallContext *Context);
// True when the install folder is the product's: an absolute path strictly
// below one of the system's program folders, outside the Windows folder, no
// junction on the way, holding the running program or at or below a
// recorded CreatedFolder of the same form.
BOOL IsRemovableInstallFolder(const UninstallContext *Context);
// Deletes the files of a folder and then the folder; 1 when it went.
LONG EmptyAndRemoveDirectory(const char *Folder, DWORD Attributes);
// Schedules every entry of the list for deletion at the next restart;
// returns how many could not be scheduled.
LONG ScheduleDeleteAtReboot(const UninstallContext *Context, const StringNode *RebootList);
