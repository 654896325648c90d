// The per-device request history: a ring of 128 summaries, each with a copy
// of the IRP and of its current stack location where the kind has one.
#include "framework_internal.h"

#define HISTORY_KIND_POWER_REQUEST 1
#define HISTORY_KIND_IRP_EVENT 2
#define HISTORY_KIND_STATE_EVENT 3

#define MILLISECONDS_PER_DAY 86400000ull

struct HistorySummary {
    ULONG Kind;
    ULONG Site;
    ULONG Time;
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

struct HistoryStorage {
    HistorySummary Summaries[REQUEST_HISTORY_ENTRIES];
    IRP Irps[REQUEST_HISTORY_ENTRIES];
    IO_STACK_LOCATION Stacks[REQUEST_HISTORY_ENTRIES];
};

NTSTATUS AllocRequestHistory(RequestHistory *History)
{
    History->Storage = AllocateZeroedPool(sizeof(HistoryStorage), FRAMEWORK_HISTORY_POOL_TAG);
    History->NextIndex = 0;
    KeInitializeSpinLock(&History->Lock);
    if (History->Storage == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

VOID FreeRequestHistory(RequestHistory *History)
{
    if (History->Storage != NULL) {
        ExFreePoolWithTag(History->Storage, FRAMEWORK_HISTORY_POOL_TAG);
        History->Storage = NULL;
    }
}

static ULONG MillisecondsSinceMidnight(VOID)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    return (ULONG)(((ULONG64)now.QuadPart / 10000) % MILLISECONDS_PER_DAY);
}

// Takes the lock and returns the entry to fill, with its snapshots zeroed;
// null when the device has no history.
static ULONG BeginEntry(RequestHistory *History, KIRQL *Irql, HistorySummary **Summary)
{
    KeAcquireSpinLock(&History->Lock, Irql);
    HistoryStorage *storage = (HistoryStorage *)History->Storage;
    ULONG index = History->NextIndex % REQUEST_HISTORY_ENTRIES;
    HistorySummary *summary = &storage->Summaries[index];
    RtlZeroMemory(summary, sizeof(*summary));
    summary->Time = MillisecondsSinceMidnight();
    RtlZeroMemory(&storage->Irps[index], sizeof(IRP));
    RtlZeroMemory(&storage->Stacks[index], sizeof(IO_STACK_LOCATION));
    *Summary = summary;
    return index;
}

static VOID EndEntry(RequestHistory *History, KIRQL Irql)
{
    History->NextIndex = (History->NextIndex + 1) % REQUEST_HISTORY_ENTRIES;
    KeReleaseSpinLock(&History->Lock, Irql);
}

VOID LogPowerRequest(RequestHistory *History, PDEVICE_OBJECT RequestingDevice, PDEVICE_OBJECT TargetDevice,
                     ULONG Code, UCHAR MinorFunction, ULONG PowerState, ULONG64 Value, ULONG Site)
{
    if (History == NULL || History->Storage == NULL) {
        return;
    }
    KIRQL irql;
    HistorySummary *summary;
    BeginEntry(History, &irql, &summary);
    summary->Kind = HISTORY_KIND_POWER_REQUEST;
    summary->Site = Site;
    summary->Value = Value;
    summary->Power.RequestingDevice = RequestingDevice;
    summary->Power.TargetDevice = TargetDevice;
    summary->Power.Code = Code;
    summary->Power.MinorFunction = MinorFunction;
    summary->Power.PowerState = PowerState;
    EndEntry(History, irql);
}

VOID LogIrpEvent(RequestHistory *History, PIRP Irp, ULONG EventCode, ULONG64 Value, ULONG Site)
{
    if (History == NULL || History->Storage == NULL) {
        return;
    }
    KIRQL irql;
    HistorySummary *summary;
    ULONG index = BeginEntry(History, &irql, &summary);
    HistoryStorage *storage = (HistoryStorage *)History->Storage;
    summary->Kind = HISTORY_KIND_IRP_EVENT;
    summary->Site = Site;
    summary->Value = Value;
    summary->IrpEvent.EventCode = EventCode;
    summary->IrpEvent.Irp = Irp;
    if (Irp != NULL) {
        RtlCopyMemory(&storage->Irps[index], Irp, sizeof(IRP));
    }
    // Only an IRP that is at one of its own stack locations has one to copy.
    if (Irp != NULL && Irp->CurrentLocation >= 1 && Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        summary->IrpEvent.MinorFunction = stack->MinorFunction;
        summary->IrpEvent.PowerType = (ULONG)stack->Parameters.Power.Type;
        summary->IrpEvent.PowerState = (ULONG)stack->Parameters.Power.State.SystemState;
        RtlCopyMemory(&storage->Stacks[index], stack, sizeof(IO_STACK_LOCATION));
    }
    EndEntry(History, irql);
}

VOID LogStateEvent(RequestHistory *History, ULONG EventCode, PIRP Irp, ULONG64 Value, ULONG Site)
{
    if (History == NULL || History->Storage == NULL) {
        return;
    }
    KIRQL irql;
    HistorySummary *summary;
    ULONG index = BeginEntry(History, &irql, &summary);
    HistoryStorage *storage = (HistoryStorage *)History->Storage;
    summary->Kind = HISTORY_KIND_STATE_EVENT;
    summary->Site = Site;
    summary->Value = Value;
    summary->State.EventCode = EventCode;
    summary->State.Irp = Irp;
    if (Irp != NULL) {
        RtlCopyMemory(&storage->Irps[index], Irp, sizeof(IRP));
    }
    EndEntry(History, irql);
}
