// The bus device's serialised queue of the children's URBs: at most one of
// them in flight on the composite device, the others waiting in arrival
// order, cancellable while they wait. One start loop at a time starts the
// requests; a completion that arrives during it only empties the current
// slot.
#include "bus.h"

#define QUEUE_CONTEXT_SLOT 0
#define OWNER_CONTEXT_SLOT 1

static PVOID OwnerKeyOf(PIRP Irp)
{
    return Irp->Tail.Overlay.DriverContext[OWNER_CONTEXT_SLOT];
}

VOID InitializeRequestQueue(BusExtension *Bus)
{
    SerializedRequestQueue *queue = &Bus->RequestQueue;
    queue->QueueDevice = Bus->BusFdo;
    KeInitializeSpinLock(&queue->QueueLock);
    InitializeListHead(&queue->WaitingIrps);
    queue->CurrentIrp = NULL;
    queue->CurrentHolds = 0;
    queue->QueuedCount = 0;
    queue->StartRoutine = UrbQueueSend;
    queue->CurrentChangedRoutine = UrbQueueTrack;
    queue->Starting = 0;
    queue->CurrentOwnerKey = NULL;
    KeInitializeEvent(&Bus->SelectionLock, SynchronizationEvent, TRUE);
}

// The first waiting IRP whose cancel routine could still be taken back,
// unlinked. One whose cancel routine is gone is being cancelled: it is left
// to its cancel routine, and the requests behind it are still started.
static PIRP TakeNextWaitingIrp(SerializedRequestQueue *Queue)
{
    for (PLIST_ENTRY entry = Queue->WaitingIrps.Flink; entry != &Queue->WaitingIrps; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(entry);
            return irp;
        }
    }
    return NULL;
}

// The start loop: entered with Starting set, it starts waiting requests
// until one is in flight or none waits, then clears Starting.
static VOID RunStartLoop(SerializedRequestQueue *Queue)
{
    KIRQL irql;
    KeAcquireSpinLock(&Queue->QueueLock, &irql);
    for (;;) {
        PIRP next = Queue->CurrentIrp == NULL ? TakeNextWaitingIrp(Queue) : NULL;
        if (next == NULL) {
            Queue->Starting = 0;
            break;
        }
        Queue->CurrentIrp = next;
        InterlockedExchange(&Queue->CurrentHolds, 1);
        Queue->CurrentChangedRoutine(Queue, next);
        KeReleaseSpinLock(&Queue->QueueLock, irql);
        Queue->StartRoutine(Queue, Queue->QueueDevice, next, IoGetCurrentIrpStackLocation(next), TRUE);
        KeAcquireSpinLock(&Queue->QueueLock, &irql);
    }
    KeReleaseSpinLock(&Queue->QueueLock, irql);
}

static VOID CompleteQueuedIrp(SerializedRequestQueue *Queue, PIRP Irp, NTSTATUS Status)
{
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        Irp->IoStatus.Status = Status;
    }
    if (Status == STATUS_CANCELLED) {
        Irp->IoStatus.Information = 0;
    }
    InterlockedDecrement(&Queue->QueuedCount);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS QueueStartRequest(SerializedRequestQueue *Queue, PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN FromLoop)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(FromLoop);
    InterlockedIncrement(&Queue->QueuedCount);
    Irp->Tail.Overlay.DriverContext[QUEUE_CONTEXT_SLOT] = Queue;
    KIRQL irql;
    KeAcquireSpinLock(&Queue->QueueLock, &irql);
    if (Queue->CurrentIrp == NULL && !Queue->Starting) {
        Queue->CurrentIrp = Irp;
        InterlockedExchange(&Queue->CurrentHolds, 1);
        Queue->Starting = 1;
        Queue->CurrentChangedRoutine(Queue, Irp);
        KeReleaseSpinLock(&Queue->QueueLock, irql);
        NTSTATUS status = Queue->StartRoutine(Queue, Queue->QueueDevice, Irp, IoGetCurrentIrpStackLocation(Irp), FALSE);
        RunStartLoop(Queue);
        return status;
    }
    IoMarkIrpPending(Irp);
    Irp->IoStatus.Status = STATUS_PENDING;
    IoSetCancelRoutine(Irp, QueueCancelRoutine);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        KeReleaseSpinLock(&Queue->QueueLock, irql);
        // Marked pending already: the caller learns the outcome from the
        // completion.
        CompleteQueuedIrp(Queue, Irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    InsertTailList(&Queue->WaitingIrps, &Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&Queue->QueueLock, irql);
    return STATUS_PENDING;
}

VOID QueueCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    SerializedRequestQueue *queue = (SerializedRequestQueue *)Irp->Tail.Overlay.DriverContext[QUEUE_CONTEXT_SLOT];
    KIRQL irql;
    KeAcquireSpinLock(&queue->QueueLock, &irql);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&queue->QueueLock, irql);
    CompleteQueuedIrp(queue, Irp, STATUS_CANCELLED);
}

NTSTATUS QueueCompleteCurrent(SerializedRequestQueue *Queue, PIRP Irp, NTSTATUS Status)
{
    KIRQL irql;
    KeAcquireSpinLock(&Queue->QueueLock, &irql);
    BOOLEAN current = Queue->CurrentIrp == Irp;
    KeReleaseSpinLock(&Queue->QueueLock, irql);
    if (!current) {
        return STATUS_INVALID_PARAMETER;
    }
    if (InterlockedDecrement(&Queue->CurrentHolds) > 0) {
        // The one who holds the request finishes it.
        return Status;
    }
    KeAcquireSpinLock(&Queue->QueueLock, &irql);
    Queue->CurrentIrp = NULL;
    BOOLEAN loopRunning = Queue->Starting;
    Queue->Starting = 1;
    Queue->CurrentChangedRoutine(Queue, NULL);
    KeReleaseSpinLock(&Queue->QueueLock, irql);

    if (Status != STATUS_MORE_PROCESSING_REQUIRED && Irp->IoStatus.Status == STATUS_PENDING) {
        Irp->IoStatus.Status = Status;
    }
    InterlockedDecrement(&Queue->QueuedCount);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    if (!loopRunning) {
        RunStartLoop(Queue);
    }
    return Status;
}

VOID QueueCancelByOwner(SerializedRequestQueue *Queue, QueueOwnerPredicate Predicate, PVOID Key)
{
    LIST_ENTRY cancelled;
    InitializeListHead(&cancelled);
    KIRQL irql;
    KeAcquireSpinLock(&Queue->QueueLock, &irql);
    PLIST_ENTRY entry = Queue->WaitingIrps.Flink;
    while (entry != &Queue->WaitingIrps) {
        PLIST_ENTRY next = entry->Flink;
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (OwnerKeyOf(irp) == Key && IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(entry);
            InsertTailList(&cancelled, entry);
        }
        entry = next;
    }
    // The owner's request in flight is cancelled too. When its completion
    // arrived while it was held here, it is finished here, and the queue
    // goes on with the next request.
    PIRP finished = NULL;
    BOOLEAN restart = FALSE;
    PIRP current = Queue->CurrentIrp;
    if (current != NULL && Predicate(Queue, current, Key)) {
        InterlockedIncrement(&Queue->CurrentHolds);
        KeReleaseSpinLock(&Queue->QueueLock, irql);
        IoCancelIrp(current);
        KeAcquireSpinLock(&Queue->QueueLock, &irql);
        if (InterlockedDecrement(&Queue->CurrentHolds) == 0) {
            Queue->CurrentIrp = NULL;
            Queue->CurrentChangedRoutine(Queue, NULL);
            finished = current;
            restart = !Queue->Starting;
            Queue->Starting = 1;
        }
    }
    KeReleaseSpinLock(&Queue->QueueLock, irql);
    if (finished != NULL) {
        CompleteQueuedIrp(Queue, finished, STATUS_CANCELLED);
    }
    while (!IsListEmpty(&cancelled)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&cancelled), IRP, Tail.Overlay.ListEntry);
        CompleteQueuedIrp(Queue, irp, STATUS_CANCELLED);
    }
    if (restart) {
        RunStartLoop(Queue);
    }
}

BOOLEAN UrbOwnerMatches(SerializedRequestQueue *Queue, PIRP Irp, PVOID Key)
{
    if (Irp == Queue->CurrentIrp) {
        return Queue->CurrentOwnerKey == Key;
    }
    return OwnerKeyOf(Irp) == Key;
}

// Keeps the owner of the request in flight: lower drivers may use the IRP's
// driver context while it is theirs.
VOID UrbQueueTrack(SerializedRequestQueue *Queue, PIRP Irp)
{
    Queue->CurrentOwnerKey = Irp != NULL ? OwnerKeyOf(Irp) : NULL;
}

static BOOLEAN MustSendAtPassiveLevel(PIO_STACK_LOCATION Stack)
{
    if (Stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL ||
        Stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return FALSE;
    }
    PURB urb = (PURB)Stack->Parameters.Others.Argument1;
    const UrbFunctionRow *row = urb != NULL ? FindUrbFunctionRow(urb->UrbHeader.Function) : NULL;
    return row != NULL && (row->Flags & URB_FLAG_PASSIVE) != 0 && KeGetCurrentIrql() >= DISPATCH_LEVEL;
}

NTSTATUS UrbQueueSend(SerializedRequestQueue *Queue, PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack,
                      BOOLEAN FromLoop)
{
    BusExtension *bus = CONTAINING_RECORD(Queue, BusExtension, RequestQueue);
    IoSetCompletionRoutine(Irp, UrbQueueSendComplete, bus, TRUE, TRUE, TRUE);
    if (!FromLoop) {
        IoMarkIrpPending(Irp);
    }
    NTSTATUS status;
    if (MustSendAtPassiveLevel(Stack)) {
        ForwardIrpRecord *record =
            (ForwardIrpRecord *)ExAllocatePoolWithTag(NonPagedPool, sizeof(ForwardIrpRecord), FRAMEWORK_POOL_TAG);
        if (record == NULL) {
            Irp->IoStatus.Information = 0;
            ((PURB)Stack->Parameters.Others.Argument1)->UrbHeader.Status = USBD_STATUS_NO_MEMORY;
            status = STATUS_INSUFFICIENT_RESOURCES;
            QueueCompleteCurrent(Queue, Irp, status);
        } else {
            RtlZeroMemory(record, sizeof(*record));
            ExInitializeWorkItem(&record->WorkItem, ForwardIrpWorker, record);
            record->DeviceObject = DeviceObject;
            record->Irp = Irp;
            ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
            status = STATUS_PENDING;
        }
    } else {
        status = IoCallDriver(DeviceObject, Irp);
    }
    return FromLoop ? status : STATUS_PENDING;
}

// The queue completes the IRP, whatever its status.
NTSTATUS UrbQueueSendComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    BusExtension *bus = (BusExtension *)Context;
    QueueCompleteCurrent(&bus->RequestQueue, Irp, Irp->IoStatus.Status);
    return STATUS_MORE_PROCESSING_REQUIRED;
}
