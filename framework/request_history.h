// The per-device ring of the last request, power and state events. Nothing
// reads it back; it is there to be looked at in a memory dump or a debugger.
#pragma once

#include "kernel_api.h"

#define REQUEST_HISTORY_ENTRIES 128

#define HISTORY_KIND_POWER_REQUEST 1
#define HISTORY_KIND_IRP_EVENT 2
#define HISTORY_KIND_STATE_EVENT 3

// The three history fields of a DeviceContext (and of a bus child's
// extension, which keeps them in the same place).
struct RequestHistory {
    KSPIN_LOCK Lock;
    ULONG NextIndex;
    PVOID Storage;
};

// One event; Kind 0 marks an entry never written.
struct HistorySummary {
    ULONG Kind;
    ULONG Site;
    ULONG Time; // ms since midnight UTC
    ULONG64 Value;
    union {
        struct {
            PDEVICE_OBJECT RequestingDevice;
            PDEVICE_OBJECT TargetDevice;
            ULONG Code;
            UCHAR MinorFunction;
            ULONG PowerState;
        } Power;
        struct {
            ULONG EventCode;
            UCHAR MinorFunction;
            ULONG PowerType;
            ULONG PowerState;
            PIRP Irp;
        } IrpEvent;
        struct {
            ULONG EventCode;
            PIRP Irp;
        } State;
    };
};

// The ring storage: entries of the same index in the three arrays belong
// together.
struct HistoryStorage {
    HistorySummary Summaries[REQUEST_HISTORY_ENTRIES];
    IRP Irps[REQUEST_HISTORY_ENTRIES];
    IO_STACK_LOCATION Stacks[REQUEST_HISTORY_ENTRIES];
};

NTSTATUS AllocRequestHistory(RequestHistory *History);
VOID FreeRequestHistory(RequestHistory *History);
VOID LogPowerRequest(RequestHistory *History, PDEVICE_OBJECT RequestingDevice, PDEVICE_OBJECT TargetDevice, ULONG Code,
                     UCHAR MinorFunction, ULONG PowerState, ULONG64 Value, ULONG Site);
VOID LogIrpEvent(RequestHistory *History, PIRP Irp, ULONG EventCode, ULONG64 Value, ULONG Site);
VOID LogStateEvent(RequestHistory *History, ULONG EventCode, PIRP Irp, ULONG64 Value, ULONG Site);
