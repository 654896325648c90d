// Checks on the paths and names the uninstaller acts on. The install record,
// the registry and the file system are outside input: a path from them is
// used only when it has the form these routines accept.
#pragma once

#include "uninstall_context.h"

// A file name without any folder part: no '\', '/' or ':', not "." or "..".
BOOL IsPlainFileName(const char *name);
// "oem" followed by decimal digits and ".inf", in any case: the name the
// system gives a driver package it publishes.
BOOL IsPublishedInfName(const char *name);
// "X:\" followed by components that are neither empty, "." nor "..", with no
// '/' and no trailing '\'.
BOOL IsAbsoluteLocalPath(const char *path);
// True when `path` is `folder` or lies below it, comparing whole components
// without case ("C:\A" is not an ancestor of "C:\AB").
BOOL IsSameOrBelow(const char *path, const char *folder);
// True when `path` lies strictly below `folder`.
BOOL IsStrictlyBelow(const char *path, const char *folder);
// A file of the system that the uninstaller may delete: directly inside
// WindowsFolder\System32\Drivers, System32, inf (or, on Windows 9x, inf\other
// and the 9x system folders) and a plain name.
BOOL IsProductFileLocation(const UninstallContext *context, const char *path);
