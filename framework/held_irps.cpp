// Requests held while the device does not accept them, replayed through the
// gate that held them once it does, or failed once it never will. A held IRP
// is cancellable; the IRP is never completed or replayed under the lock.
#include "framework_internal.h"

static PIRP IrpOfListEntry(PLIST_ENTRY Entry)
{
    return CONTAINING_RECORD(Entry, IRP, Tail.Overlay.ListEntry);
}

NTSTATUS HoldIrp(DeviceContext *Context, PIRP Irp, PDRIVER_DISPATCH Gate)
{
    Irp->Tail.Overlay.DriverContext[0] = (PVOID)Gate;
    KIRQL irql;
    KeAcquireSpinLock(&Context->Lock, &irql);
    InsertTailList(&Context->HeldIrps, &Irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(Irp, HeldIrpCancel);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&Context->Lock, irql);
        return CompleteRefusedIrp(Context, Irp, STATUS_CANCELLED);
    }
    // Marked under the lock: a canceller completes the IRP only after taking
    // the lock itself.
    IoMarkIrpPending(Irp);
    KeReleaseSpinLock(&Context->Lock, irql);
    return STATUS_PENDING;
}

VOID ReleaseHeldIrps(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return;
    }
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KIRQL irql;
    KeAcquireSpinLock(&context->Lock, &irql);
    // One at a time, so that an IRP cancelled while earlier ones replay is
    // still found by its cancel routine. Should the device go back to
    // holding meanwhile, the rest stays held for the next release rather
    // than cycling through the gate and back onto the list.
    while (!IsListEmpty(&context->HeldIrps) && context->IoState != IO_STATE_HOLD) {
        PLIST_ENTRY entry = RemoveHeadList(&context->HeldIrps);
        PIRP irp = IrpOfListEntry(entry);
        PDRIVER_CANCEL cancel = IoSetCancelRoutine(irp, NULL);
        if (irp->Cancel) {
            if (cancel != NULL) {
                InsertTailList(&cancelled, entry);
            } else {
                // The canceller owns it: HeldIrpCancel unlinks this
                // self-linked entry and completes the IRP.
                InitializeListHead(entry);
            }
            continue;
        }
        KeReleaseSpinLock(&context->Lock, irql);
        if (context->IoState == IO_STATE_REJECT) {
            CompleteRefusedIrp(context, irp, STATUS_DELETE_PENDING);
        } else {
            PDRIVER_DISPATCH gate = (PDRIVER_DISPATCH)irp->Tail.Overlay.DriverContext[0];
            gate(DeviceObject, irp);
        }
        KeAcquireSpinLock(&context->Lock, &irql);
    }
    KeReleaseSpinLock(&context->Lock, irql);
    while (!IsListEmpty(&cancelled)) {
        CompleteRefusedIrp(context, IrpOfListEntry(RemoveHeadList(&cancelled)), STATUS_CANCELLED);
    }
}

VOID HeldIrpCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    DeviceContext *context = GetDeviceContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&context->Lock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&context->Lock, irql);
    CompleteRefusedIrp(context, Irp, STATUS_CANCELLED);
}
