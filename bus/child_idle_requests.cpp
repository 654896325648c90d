// The children's idle notification requests: each held in its child's
// function record until the composite device resumes, something fails, or
// the child's driver cancels it. Whichever of the completion and the cancel
// routine takes the IRP out of its slot completes it.
#include "bus.h"

// Holds each child's idle request in its function record and lets the composite device idle once
// the children are ready. A submitted request claims IdleFlag, is counted in IdleReadyChildCount
// and placed in IdleIrp. It leaves by ChildIdleCancel or by CompleteChildIdleRequests; both take
// it out with an interlocked exchange, so one of them wins, lowers the count and completes it.
// IdleLock guards the callback information and the acceptance test, while the cancel spin lock,
// taken outside IdleLock, orders submission against cancelling.
#define CHILD_IDLE_INPUT_LENGTH 16 // a USB_IDLE_CALLBACK_INFO

static VOID ForgetChildIdleRequest(FunctionRecord *Record)
{
    KIRQL irql;
    KeAcquireSpinLock(&Record->IdleLock, &irql);
    Record->IdleCallbackInfo = NULL;
    InterlockedExchange((volatile LONG *)&Record->IdleFlag, 0);
    KeReleaseSpinLock(&Record->IdleLock, irql);
}

// A refusal before the IRP is held returns with CompleteIrp unchanged; once it is cleared, the IRP
// belongs to the slot and the return value is STATUS_PENDING.
NTSTATUS ChildSubmitIdleNotification(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp)
{
    BusExtension *bus = ChildBusExtension(Child);
    FunctionRecord *record = ChildFunctionRecord(Child);
    if (bus == NULL || bus->BusContext == NULL || record == NULL ||
        Stack->Parameters.DeviceIoControl.InputBufferLength < CHILD_IDLE_INPUT_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&record->IdleLock, &irql);
    if (bus->IdleState != BUS_IDLE_RUNNING || Child->Context.PnpState != CHILD_STATE_STARTED) {
        KeReleaseSpinLock(&record->IdleLock, irql);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The exchange claims the child's one place. A second request finds 1 already there and is
    // turned away as busy without disturbing the first.
    if (InterlockedExchange((volatile LONG *)&record->IdleFlag, 1) == 1) {
        KeReleaseSpinLock(&record->IdleLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    PVOID info = Stack->Parameters.DeviceIoControl.Type3InputBuffer;
    if (info == NULL) {
        InterlockedExchange((volatile LONG *)&record->IdleFlag, 0);
        KeReleaseSpinLock(&record->IdleLock, irql);
        return STATUS_INVALID_PARAMETER;
    }
    record->IdleCallbackInfo = info;
    KeReleaseSpinLock(&record->IdleLock, irql);

    // The IRP goes into its slot and gets its cancel routine in one step
    // under the cancel spin lock: a cancel can then find the routine only
    // with the IRP in the slot, and none is lost between the two.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    // A cancel that came before the cancel routine was set would never call it, so it is looked
    // for here, and the claim made above is undone.
    if (Irp->Cancel) {
        IoReleaseCancelSpinLock(cancelIrql);
        ForgetChildIdleRequest(record);
        return STATUS_CANCELLED;
    }
    *CompleteIrp = 0;
    // Counted before the IRP enters the slot, because the completion routine may take it out at
    // once and lower the count.
    InterlockedIncrement(&bus->IdleReadyChildCount);
    KeepIdleHoldOff(bus);
    KeAcquireSpinLock(&record->IdleLock, &irql);
    record->IdleRequestState = CHILD_IDLE_HELD;
    // The pending mark must come before the slot is filled: from then on another thread can
    // complete the IRP.
    IoMarkIrpPending(Irp);
    InterlockedExchangePointer((PVOID volatile *)&record->IdleIrp, Irp);
    KeReleaseSpinLock(&record->IdleLock, irql);
    IoSetCancelRoutine(Irp, ChildIdleCancel);
    IoReleaseCancelSpinLock(cancelIrql);
    LogStateEvent(&Child->Context.History, 0, Irp, 0, SiteChildIdleHeld);

    // Asked after this child has been counted, so that the last child to become ready is the one
    // that sends the composite device's request down.
    if (ChildrenIdleReady(bus->BusContext)) {
        SubmitBusIdleRequest(bus->BusContext);
    }
    return STATUS_PENDING;
}

VOID ChildIdleCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ChildPdoExtension *child = (ChildPdoExtension *)DeviceObject->DeviceExtension;
    FunctionRecord *record = ChildFunctionRecord(child);
    BusExtension *bus = ChildBusExtension(child);
    // Comparing with this very IRP, not just with a filled slot, leaves alone a newer request that
    // may have taken the place since.
    if (record == NULL || bus == NULL ||
        InterlockedCompareExchangePointer((PVOID volatile *)&record->IdleIrp, NULL, Irp) != Irp) {
        // CompleteChildIdleRequests has it and completes it.
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&record->IdleLock, &irql);
    record->IdleCallbackInfo = NULL;
    InterlockedExchange((volatile LONG *)&record->IdleFlag, 0);
    record->IdleRequestState = CHILD_IDLE_FINISHED;
    KeReleaseSpinLock(&record->IdleLock, irql);
    InterlockedDecrement(&bus->IdleReadyChildCount);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    // A cancel routine is entered with the cancel spin lock held and must release it, at the IRQL
    // saved in the IRP, before the IRP is completed and gone.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    LogStateEvent(&child->Context.History, 0, Irp, (ULONG64)(ULONG)STATUS_CANCELLED, SiteChildIdleCancelled);
    IoCompleteRequest(Irp, IO_SERIAL_INCREMENT);
    // The child is busy again: a pending idle request of the composite
    // device is cancelled and a suspended composite device powers up.
    CancelIdleAndPowerUp(bus->BusContext);
    SettleBusIdleState(bus->BusContext);
}

// Turns the stage the request reached into its completion status. It reads ChildDevice without a
// check, so the caller must have found one.
static NTSTATUS ChildIdleStatus(BusExtension *Bus, FunctionRecord *Record)
{
    switch (Record->IdleRequestState) {
    case CHILD_IDLE_CALLBACK_CALLED:
    case CHILD_IDLE_NOT_SUSPENDED:
        return STATUS_CANCELLED;
    case CHILD_IDLE_SET_TO_D2: {
        ChildPdoExtension *child = (ChildPdoExtension *)Record->ChildDevice->DeviceExtension;
        if (child->Context.PnpState == CHILD_STATE_SURPRISE_REMOVED || Bus->IdleState == BUS_IDLE_SURPRISE_REMOVED) {
            return STATUS_DELETE_PENDING;
        }
        return STATUS_SUCCESS;
    }
    case CHILD_IDLE_BUS_FAILED:
        return Bus->IdleStatus;
    default:
        return STATUS_SUCCESS;
    }
}

VOID CompleteChildIdleRequests(DeviceContext *Context)
{
    BusExtension *bus = Context != NULL ? (BusExtension *)Context->DriverRecord : NULL;
    if (bus == NULL || bus->FunctionTree == NULL || bus->FunctionTree->FirstSubRecord == NULL) {
        return;
    }
    FunctionRecord *first = bus->FunctionTree->FirstSubRecord;
    FunctionRecord *record = first;
    do {
        PDEVICE_OBJECT childDevice = record->ChildDevice;
        if (childDevice != NULL) {
            // A failure of the composite device overrides whatever stage the child had reached, so
            // that ChildIdleStatus returns the bus's own status.
            if (!NT_SUCCESS(bus->IdleStatus)) {
                record->IdleRequestState = CHILD_IDLE_BUS_FAILED;
            }
            InterlockedExchange((volatile LONG *)&record->IdleFlag, 0);
            PIRP irp = (PIRP)InterlockedExchangePointer((PVOID volatile *)&record->IdleIrp, NULL);
            if (irp != NULL) {
                InterlockedDecrement(&bus->IdleReadyChildCount);
                NTSTATUS status = ChildIdleStatus(bus, record);
                // Set only after ChildIdleStatus has read the old state; the other way round, each
                // request would end as a success.
                record->IdleRequestState = CHILD_IDLE_FINISHED;
                KIRQL cancelIrql;
                // Taking this lock waits until a submission has set its cancel routine, or a
                // running cancel routine has let go of the IRP. The routine must be cleared before
                // the IRP is completed.
                IoAcquireCancelSpinLock(&cancelIrql);
                if (IoSetCancelRoutine(irp, NULL) != NULL && irp->Cancel) {
                    status = STATUS_CANCELLED;
                }
                IoReleaseCancelSpinLock(cancelIrql);
                KIRQL irql;
                KeAcquireSpinLock(&record->IdleLock, &irql);
                record->IdleCallbackInfo = NULL;
                KeReleaseSpinLock(&record->IdleLock, irql);
                irp->IoStatus.Status = status;
                irp->IoStatus.Information = 0;
                ChildPdoExtension *child = (ChildPdoExtension *)childDevice->DeviceExtension;
                LogStateEvent(&child->Context.History, 0, irp, (ULONG64)(ULONG)status, SiteChildIdleCompleted);
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
        }
        record = record->NextSibling;
    } while (record != first);
}
