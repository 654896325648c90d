// Deferral of a run to the next start of Windows.
#pragma once

#include "uninstall_context.h"

#define RUN_ONCE_KEY_PATH "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"
#define DEFERRED_RUN_SWITCH "-ignore_before_reboot_cmd"

// Writes the RunOnce value that starts this program once more at the next
// start, with the dialog and the default behaviour. False when nothing was
// written: the key does not open, the value cannot be set, or the module
// path is unknown, so the caller can tell the user that the deferral failed.
BOOL RegisterRunOnceUninstall(const char *ValueName, const char *ModulePath);
// Writes one command to run at the next start (HKLM RunOnce, REG_SZ).
BOOL SetRunOnceValue(const char *ValueName, const char *Command);
