// SetupAPI device lists and the device-matching helpers.
#pragma once

#include "uninstall_context.h"

typedef struct DeviceEntry {
    SP_DEVINFO_DATA DeviceInfo;
    // cbSize is 0 in all-devices mode.
    SP_DEVICE_INTERFACE_DATA Interface;
    // Interface mode only; owned by the list.
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A Detail;
} DeviceEntry;

typedef struct DeviceList {
    HDEVINFO DeviceInfoSet;
    // 1: all present devices; 0: devices with an interface of one class.
    LONG AllDevices;
    DeviceEntry *Entries;
    ULONG Count;
    ULONG Capacity;
} DeviceList;

#define DEVICE_LIST_GROWTH 16

// Fills the holder's list (reusing one it holds) with the present devices
// exposing an interface of `ClassGuid`, or with all present devices when it
// is null. False leaves the error in the thread's last-error value.
BOOL FillDeviceList(DeviceList **Holder, const GUID *ClassGuid);
// Releases the holder's list completely and empties the holder.
void FreeDeviceList(DeviceList **Holder);

// True when `Text` is a GUID in braces.
BOOL ParseGuidString(const char *Text, GUID *Guid);
// 0 to 15, or HEX_DIGIT_NONE for a character that is no hexadecimal digit.
#define HEX_DIGIT_NONE 16
ULONG HexDigitValue(char C);

// True when an installed driver of the USB device class matches a VID/PID entry.
BOOL IsDriverInstalled(const StringNode *VidPidList, WindowsVersionCode Code);
