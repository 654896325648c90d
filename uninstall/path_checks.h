// Checks on the paths and names the uninstaller acts on. The install record,
// the registry and the file system are outside input: a path from them is
// used only when it has the form these routines accept.
#pragma once

#include "uninstall_context.h"

// A file name without any folder part: no '\', '/' or ':', not "." or "..".
BOOL IsPlainFileName(const char *Name);
// "oem" followed by decimal digits and ".inf", in any case: the name the
// system gives a driver package it publishes.
BOOL IsPublishedInfName(const char *Name);
// "X:\" followed by components that are neither empty, "." nor "..", with no
// '/' and no trailing '\'.
BOOL IsAbsoluteLocalPath(const char *Path);
// True when `Path` is `Folder` or lies below it, comparing whole components
// without case ("C:\A" is not an ancestor of "C:\AB").
BOOL IsSameOrBelow(const char *Path, const char *Folder);
// True when `Path` lies strictly below `Folder`.
BOOL IsStrictlyBelow(const char *Path, const char *Folder);
// A file of the system that the uninstaller may delete: directly inside
// WindowsFolder\System32\Drivers, System32, inf (or, on Windows 9x, inf\other
// and the 9x system folders) and a plain name.
BOOL IsProductFileLocation(const UninstallContext *Context, const char *Path);
