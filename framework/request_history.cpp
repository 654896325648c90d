// The per-device request history: a ring of 128 summaries, each with a copy
// of the IRP and of its current stack location where the kind has one.
#include "framework_internal.h"

#define MILLISECONDS_PER_DAY 86400000ull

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

// Takes the lock and starts the entry at the next index: its summary and
// snapshots zeroed, the time, kind, site and value filled in, and the IRP, if
// any, copied. The caller fills in the rest and calls EndEntry. Null, with
// no lock taken, for a device without storage.
static HistorySummary *BeginEntry(RequestHistory *History, KIRQL *Irql, ULONG Kind, ULONG Site, ULONG64 Value, PIRP Irp,
                                  ULONG *Index)
{
    if (History == NULL || History->Storage == NULL) {
        return NULL;
    }
    KeAcquireSpinLock(&History->Lock, Irql);
    HistoryStorage *storage = (HistoryStorage *)History->Storage;
    ULONG index = History->NextIndex % REQUEST_HISTORY_ENTRIES;
    HistorySummary *summary = &storage->Summaries[index];
    RtlZeroMemory(summary, sizeof(*summary));
    summary->Time = MillisecondsSinceMidnight();
    summary->Kind = Kind;
    summary->Site = Site;
    summary->Value = Value;
    RtlZeroMemory(&storage->Irps[index], sizeof(IRP));
    RtlZeroMemory(&storage->Stacks[index], sizeof(IO_STACK_LOCATION));
    if (Irp != NULL) {
        RtlCopyMemory(&storage->Irps[index], Irp, sizeof(IRP));
    }
    *Index = index;
    return summary;
}

static VOID EndEntry(RequestHistory *History, KIRQL Irql)
{
    History->NextIndex = (History->NextIndex + 1) % REQUEST_HISTORY_ENTRIES;
    KeReleaseSpinLock(&History->Lock, Irql);
}

VOID LogPowerRequest(RequestHistory *History, PDEVICE_OBJECT RequestingDevice, PDEVICE_OBJECT TargetDevice, ULONG Code,
                     UCHAR MinorFunction, ULONG PowerState, ULONG64 Value, ULONG Site)
{
    KIRQL irql = PASSIVE_LEVEL;
    ULONG index = 0;
    HistorySummary *summary = BeginEntry(History, &irql, HISTORY_KIND_POWER_REQUEST, Site, Value, NULL, &index);
    if (summary == NULL) {
        return;
    }
    summary->Power.RequestingDevice = RequestingDevice;
    summary->Power.TargetDevice = TargetDevice;
    summary->Power.Code = Code;
    summary->Power.MinorFunction = MinorFunction;
    summary->Power.PowerState = PowerState;
    EndEntry(History, irql);
}

VOID LogIrpEvent(RequestHistory *History, PIRP Irp, ULONG EventCode, ULONG64 Value, ULONG Site)
{
    KIRQL irql = PASSIVE_LEVEL;
    ULONG index = 0;
    HistorySummary *summary = BeginEntry(History, &irql, HISTORY_KIND_IRP_EVENT, Site, Value, Irp, &index);
    if (summary == NULL) {
        return;
    }
    summary->IrpEvent.EventCode = EventCode;
    summary->IrpEvent.Irp = Irp;
    // Only an IRP that is at one of its own stack locations has one to copy.
    if (Irp != NULL && Irp->CurrentLocation >= 1 && Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        summary->IrpEvent.MinorFunction = stack->MinorFunction;
        summary->IrpEvent.PowerType = PowerIrpType(stack);
        summary->IrpEvent.PowerState = PowerIrpState(stack);
        HistoryStorage *storage = (HistoryStorage *)History->Storage;
        RtlCopyMemory(&storage->Stacks[index], stack, sizeof(IO_STACK_LOCATION));
    }
    EndEntry(History, irql);
}

VOID LogStateEvent(RequestHistory *History, ULONG EventCode, PIRP Irp, ULONG64 Value, ULONG Site)
{
    KIRQL irql = PASSIVE_LEVEL;
    ULONG index = 0;
    HistorySummary *summary = BeginEntry(History, &irql, HISTORY_KIND_STATE_EVENT, Site, Value, Irp, &index);
    if (summary == NULL) {
        return;
    }
    summary->State.EventCode = EventCode;
    summary->State.Irp = Irp;
    EndEntry(History, irql);
}
