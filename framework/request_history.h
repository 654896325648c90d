// The per-device ring of the last request, power and state events. Nothing
// reads it back; it is there to be looked at in a memory dump or a debugger.
#pragma once

#include "kernel_api.h"

#define REQUEST_HISTORY_ENTRIES 128

// The three history fields of a DeviceContext (and of a bus child's
// extension, which keeps them in the same place).
struct RequestHistory {
    KSPIN_LOCK Lock;
    ULONG NextIndex;
    PVOID Storage;
};

NTSTATUS AllocRequestHistory(RequestHistory *History);
VOID FreeRequestHistory(RequestHistory *History);
VOID LogPowerRequest(RequestHistory *History, PDEVICE_OBJECT RequestingDevice, PDEVICE_OBJECT TargetDevice,
                     ULONG Code, UCHAR MinorFunction, ULONG PowerState, ULONG64 Value, ULONG Site);
VOID LogIrpEvent(RequestHistory *History, PIRP Irp, ULONG EventCode, ULONG64 Value, ULONG Site);
VOID LogStateEvent(RequestHistory *History, ULONG EventCode, PIRP Irp, ULONG64 Value, ULONG Site);
