// The handset's device nodes: matching by hardware ID, the NT device search
// of the gathering, and the worker's disable and removal steps.
#pragma once

#include "uninstall_context.h"

#define HARDWARE_ID_CHARS 1024

// True when the hardware ID contains the pattern of a valid VID/PID entry
// or a non-empty hardware-ID substring, compared without case.
BOOL MatchHardwareId(const char *HardwareId, const StringNode *VidPidList, const StringNode *HardwareIdList);
// The device's first hardware ID (at most 1023 characters).
BOOL GetDeviceHardwareId(HDEVINFO Set, PSP_DEVINFO_DATA Device, char *Buffer);
// "{class guid}\NNNN" of the device's driver key.
BOOL GetDeviceDriverKey(HDEVINFO Set, PSP_DEVINFO_DATA Device, char *Buffer);
// Gathering on NT: driver keys of matching devices, and the product's INFs.
void CollectNtDevices(UninstallContext *Context);
// Disables the present devices with the product's interface; true when none failed.
BOOL DisableProductDevices(UninstallContext *Context);
// Restores each matching device's record and removes the device; true when
// none failed.
BOOL RemoveMatchingDevices(UninstallContext *Context);
