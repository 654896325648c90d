// The Windows face of kernel_api.h: the toolchain's driver-kit headers, plus
// what they lack.
#pragma once

// The toolchain's intrin.h already defines these two as inline routines;
// wdm.h would define them again in C++.
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#endif
#ifndef __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#endif

#include <ntddk.h>
#include <ntddser.h>
#include <wdmguid.h>

// The USB headers declare the USBD.SYS routines without C linkage.
extern "C" {
#include <usb.h>
#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>
}

#include "windows/kernel_windows_additions.h"
