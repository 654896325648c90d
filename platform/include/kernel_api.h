// The one header that kernel-mode product code (framework/, serial/, bus/)
// includes. In the simulation build it declares our own definitions of the
// Windows names, with the 64-bit Windows layouts; in the Windows build it
// includes the toolchain's driver-kit headers and adds only what they lack.
// Product code never knows which build it is in.
#pragma once

#if defined(_WIN32)
#include "windows/kernel_windows.h"
#else
#include "sim/nt_types.h"
#include "sim/nt_status.h"
#include "sim/nt_ke.h"
#include "sim/nt_io.h"
#include "sim/nt_rtl.h"
#include "sim/nt_registry.h"
#include "sim/nt_pnp.h"
#include "sim/usb.h"
#include "sim/nt_serial.h"
#endif

// The outside support drivers' routines are declared for both builds: no
// toolchain ships them.
#include "support_drivers.h"
