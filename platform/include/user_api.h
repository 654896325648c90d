// The one header that the user-mode product code (the uninstaller) includes.
// In the simulation build it declares our own definitions of the Win32 names
// the uninstaller uses, with the 64-bit Windows layouts and values; in the
// Windows build it includes the toolchain's SDK headers and adds only what
// they lack. Product code never knows which build it is in.
#pragma once

#if defined(_WIN32)
#include "windows/user_windows.h"
#else
#include "sim/nt_types.h"
#include "sim/win32_types.h"
#include "sim/win32_error.h"
#include "sim/win32_base.h"
#include "sim/win32_registry.h"
#include "sim/win32_security.h"
#include "sim/win32_ui.h"
#include "sim/win32_files.h"
#include "sim/win32_setupapi.h"
#include "sim/win32_netcfg.h"
#endif
