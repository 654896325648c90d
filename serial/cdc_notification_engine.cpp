// The notifications of a communication-class function: one interrupt
// transfer kept in flight while processing is started, each notification
// reassembled from its packets, handed to the protocol's handler slots, and
// the waiters that a caller registers for one notification.
//
// Everything on the interrupt pipe comes from the device and is checked
// before it is used: a notification is dispatched only once all of its
// wLength + 8 bytes have arrived, and never one that cannot fit the buffer.
#include "serial_internal.h"
#include "cdc_class_object.h"

#define INTERRUPT_PIPE_TYPE 3u
#define RESET_PIPE_URB_LENGTH_OS1 32
#define OS_VERSION_FIRST 1
// Kernel time-outs count units of 100 ns, and a negative value is relative to now: 100,000 units
// make 10 ms and 10,000,000 make 1 s.
#define NOTIFICATION_STOP_WAIT (-100000LL)        // 10 ms, relative
#define NOTIFICATION_WAITER_TIMEOUT (-10000000LL) // 1 s, relative
// These apply to a notification's first byte. 0xA1 passes: its low five bits are 0x01, the
// interface, and bit 7 is set. 0x21 fails because bit 7 is clear.
#define NOTIFICATION_RECIPIENT_MASK 0x1Fu
#define NOTIFICATION_RECIPIENT_INTERFACE 0x01u
#define NOTIFICATION_DEVICE_TO_HOST 0x80u

// Class notification codes.
#define CDC_NETWORK_CONNECTION 0x00u
#define CDC_RESPONSE_AVAILABLE 0x01u
#define CDC_AUX_JACK_HOOK_STATE 0x08u
#define CDC_RING_DETECT 0x09u
#define CDC_SERIAL_STATE 0x20u
#define CDC_CALL_STATE_CHANGE 0x28u
#define CDC_LINE_STATE_CHANGE 0x29u
#define CDC_CONNECTION_SPEED_CHANGE 0x2Au
#define VENDOR_MODE_CONFIRMATION 0x31u
#define VENDOR_MODE_CONFIRMATION_2 0x32u

// Reads a little-endian field byte by byte, so it may lie at an odd address: 0x02 followed by 0x01
// gives 0x0102.
static USHORT ReadWord(const UCHAR *Bytes)
{
    return (USHORT)(Bytes[0] | (Bytes[1] << 8));
}

// Class and vendor codes share one slot array: class code 0x20 uses slot 0x20, while vendor code
// 0x31 uses CDC_VENDOR_SLOT_BASE + 0x31. Registration, lookup and removal all go through here, so
// they agree on the slot.
static ULONG SlotOf(UCHAR Kind, UCHAR Code)
{
    return (Kind & CONTROL_REQUEST_TYPE_MASK) == CONTROL_REQUEST_TYPE_VENDOR ? CDC_VENDOR_SLOT_BASE + Code : Code;
}

static DeviceContext *ContextOf(const CdcClassObject *Object)
{
    return Object != NULL && Object->DeviceObject != NULL ? GetDeviceContext(Object->DeviceObject) : NULL;
}

// Clearing the pointer makes a second call harmless, so FreeNotificationResources can run after
// FreeProcessingBuffers has freed the same buffers.
static VOID FreeAndClear(PVOID *Memory, ULONG Tag)
{
    if (*Memory != NULL) {
        ExFreePoolWithTag(*Memory, Tag);
        *Memory = NULL;
    }
}

// A cancelled timer that was still queued gives back the reference it held.
static VOID CancelWaiterTimer(NotificationWaiter *Waiter)
{
    // KeCancelTimer returns FALSE once the timer has expired. The reference is then left to
    // NotificationWaiterTimeoutDpc, which releases it itself; dropping it here too would count it
    // twice.
    if (KeCancelTimer(&Waiter->Timer)) {
        InterlockedDecrement(Waiter->ReferenceCounter);
    }
}

// Frees only what StartFirstProcessing allocates. The IRP and the URBs stay for the next start.
static VOID FreeProcessingBuffers(CdcClassObject *Object)
{
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    FreeAndClear((PVOID *)&Object->InterruptBuffer, SERIAL_POOL_TAG);
    FreeAndClear((PVOID *)&Object->ReassemblyBuffer, SERIAL_POOL_TAG);
    FreeAndClear((PVOID *)&Object->RequestBuffer, SERIAL_POOL_TAG);
    KeReleaseSpinLock(&Object->NotificationLock, irql);
}

NTSTATUS InitNotificationResources(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    Object->NotificationLock = 0;
    KeInitializeSpinLock(&Object->NotificationLock);
    Object->UseCount = 0;
    KeInitializeMutex(&Object->NotificationMutex, 0);
    // A notification event stays signalled until it is cleared, so a stop that comes long after
    // reading ended by itself still finds it set. StartFirstProcessing clears it.
    KeInitializeEvent(&Object->ProcessingEnded, NotificationEvent, FALSE);
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context != NULL) {
        // One stack location more than the lower driver needs. PrepareInterruptIrp initialises the
        // same memory again with the same formula, so the two must stay equal or it would write
        // past this allocation.
        CCHAR stackSize = (CCHAR)(context->LowerDeviceObject->StackSize + 1);
        USHORT irpSize = IoSizeOfIrp(stackSize);
        Object->InterruptIrp = (PIRP)AllocatePortPool(irpSize, SERIAL_IRP_POOL_TAG);
        if (Object->InterruptIrp != NULL) {
            IoInitializeIrp(Object->InterruptIrp, irpSize, stackSize);
        }
        Object->InterruptUrb = (PURB)AllocatePortPool(sizeof(URB), SERIAL_POOL_TAG);
    }
    // Allocated even without a device context. Start and stop both take a null ResetUrb to mean
    // that these resources were never set up.
    Object->ResetUrb = (PURB)AllocatePortPool(sizeof(URB), SERIAL_POOL_TAG);
    if (Object->ResetUrb == NULL ||
        (context != NULL && (Object->InterruptIrp == NULL || Object->InterruptUrb == NULL))) {
        // Frees whichever of the allocations succeeded; the null ones are skipped.
        FreeNotificationResources(DeviceObject, Object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// Reading must have ended before this is called: a transfer still held by the lower driver goes on
// using the IRP, the URB and the interrupt buffer.
VOID FreeNotificationResources(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    FreeAndClear((PVOID *)&Object->InterruptIrp, SERIAL_IRP_POOL_TAG);
    FreeAndClear((PVOID *)&Object->InterruptUrb, SERIAL_POOL_TAG);
    FreeAndClear((PVOID *)&Object->ResetUrb, SERIAL_POOL_TAG);
    FreeAndClear((PVOID *)&Object->InterruptBuffer, SERIAL_POOL_TAG);
    FreeAndClear((PVOID *)&Object->ReassemblyBuffer, SERIAL_POOL_TAG);
    FreeAndClear((PVOID *)&Object->RequestBuffer, SERIAL_POOL_TAG);
    KeReleaseSpinLock(&Object->NotificationLock, irql);
}

// Looks at the pipes of the setting now in use, so it finds nothing until the interface has been
// selected. Bit 7 of the address marks the IN direction: 0x81 qualifies and 0x02 does not. The
// first match wins.
static PUSBD_PIPE_INFORMATION FindInterruptInPipe(const InterfaceNode *Interface)
{
    AltSettingNode *setting = Interface != NULL ? Interface->CurrentSetting : NULL;
    PUSBD_INTERFACE_INFORMATION information = setting != NULL ? setting->InterfaceInformation : NULL;
    if (information == NULL) {
        return NULL;
    }
    for (ULONG i = 0; i < information->NumberOfPipes; ++i) {
        PUSBD_PIPE_INFORMATION pipe = &information->Pipes[i];
        if ((pipe->EndpointAddress & 0x80) != 0 && (ULONG)pipe->PipeType == INTERRUPT_PIPE_TYPE) {
            return pipe;
        }
    }
    return NULL;
}

// Replaces one of the processing buffers with a zero-filled one.
static NTSTATUS ReplaceBuffer(CdcClassObject *Object, PUCHAR *Buffer, ULONG Size)
{
    // The new buffer is allocated before the old one is touched, so a failure leaves the object
    // with what it had.
    PUCHAR fresh = (PUCHAR)AllocatePortPool(Size, SERIAL_POOL_TAG);
    if (fresh == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    PUCHAR old = *Buffer;
    *Buffer = fresh;
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    if (old != NULL) {
        ExFreePoolWithTag(old, SERIAL_POOL_TAG);
    }
    return STATUS_SUCCESS;
}

// Runs with NotificationMutex held and UseCount at 0. A failure leaves UseCount at 0, so the next
// start comes through here again.
static NTSTATUS StartFirstProcessing(CdcClassObject *Object, DeviceContext *Context)
{
    Object->ReassemblyState = CDC_REASSEMBLY_IDLE;
    Object->InterruptStallReset = 0;
    PUSBD_PIPE_INFORMATION pipe = FindInterruptInPipe(Object->CommunicationInterface);
    if (pipe == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    Object->InterruptPipe = pipe;
    if (pipe->MaximumPacketSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Buffers obtained before a failing one stay in the object. The next start replaces them, or
    // FreeNotificationResources frees them.
    if (!NT_SUCCESS(ReplaceBuffer(Object, &Object->InterruptBuffer, pipe->MaximumPacketSize)) ||
        !NT_SUCCESS(ReplaceBuffer(Object, &Object->ReassemblyBuffer, CDC_NOTIFICATION_BUFFER_SIZE)) ||
        !NT_SUCCESS(ReplaceBuffer(Object, &Object->RequestBuffer, CDC_REQUEST_BUFFER_SIZE))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Must come before the read is sent. The read can fail and set the event before
    // StartInterruptRead returns; clearing it afterwards would lose that signal, and the last stop
    // would wait without end.
    KeClearEvent(&Object->ProcessingEnded);
    // The returned status is not needed: a read that cannot be sent or fails for good sets
    // ProcessingEnded. The pipe is reset first unless the device resumes while open or the
    // function is an Ethernet one.
    StartInterruptRead(Object, !(Context->ResumeWhileOpen || Object->EthernetFunction));
    Object->UseCount = 1;
    return STATUS_SUCCESS;
}

// Starts are counted. Only the first one sends a read, later ones just raise UseCount, and each
// successful start needs its own stop.
NTSTATUS StartNotificationProcessing(CdcClassObject *Object)
{
    DeviceContext *context = ContextOf(Object);
    if (context == NULL || Object->ResetUrb == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // The mutex is shared with the stop routine, so a start cannot slip in while the last stop is
    // waiting and freeing buffers.
    if (!NT_SUCCESS(KeWaitForSingleObject(&Object->NotificationMutex, Executive, KernelMode, FALSE, NULL))) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status;
    if (Object->UseCount < 0) {
        status = STATUS_UNSUCCESSFUL;
    } else if (Object->UseCount > 0) {
        Object->UseCount++;
        status = STATUS_SUCCESS;
    } else {
        status = StartFirstProcessing(Object, context);
    }
    KeReleaseMutex(&Object->NotificationMutex, FALSE);
    return status;
}

// Begins one round of the read cycle: read, NotificationReadDone, read again. With ResetFirst the
// URB is still filled in here, because InterruptPipeResetDone only sends it.
NTSTATUS StartInterruptRead(CdcClassObject *Object, BOOLEAN ResetFirst)
{
    PURB urb = Object->InterruptUrb;
    // The URB is rebuilt for every read, since the USB stack overwrites TransferBufferLength with
    // the number of bytes that arrived.
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbBulkOrInterruptTransfer.PipeHandle = Object->InterruptPipe->PipeHandle;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = Object->InterruptBuffer;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = Object->InterruptPipe->MaximumPacketSize;
    urb->UrbBulkOrInterruptTransfer.UrbLink = NULL;
    if (ResetFirst) {
        return ResetInterruptPipeAndRead(Object);
    }
    return SendInterruptRead(Object, NotificationReadDone);
}

// Prepares the interrupt IRP for the lower driver under the notification
// lock, so that a last stop cancelling it never meets it half-initialised.
// FALSE when the object is stopping or the device refuses USB requests.
static BOOLEAN PrepareInterruptIrp(CdcClassObject *Object, DeviceContext *Context, PURB Urb,
                                   PIO_COMPLETION_ROUTINE Completion, CdcReadCallback Callback)
{
    PIRP irp = Object->InterruptIrp;
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    CCHAR stackSize = (CCHAR)(Context->LowerDeviceObject->StackSize + 1);
    // The same IRP serves every read and reset, and initialising it clears what the last trip left
    // behind, including its cancel flag.
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    // Stop sets Stopping under this same lock. An IRP is therefore either prepared before that and
    // cancelled by the stop, or refused here.
    BOOLEAN refused = Object->Stopping || Context->UsbRequestsRefused;
    // Stored even when the IRP is refused, because SendInterruptRead then calls
    // InterruptReadComplete by hand, and that calls this callback.
    Object->ReadCallback = Callback;
    if (!refused) {
        PrepareSubmitUrbIrp(irp, Object->DeviceObject, Urb, Completion, Object);
    }
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    return !refused;
}

// The reset borrows the interrupt IRP, so it may be sent only while no read is in flight. Its
// completion routine then sends the read.
NTSTATUS ResetInterruptPipeAndRead(CdcClassObject *Object)
{
    DeviceContext *context = ContextOf(Object);
    PURB urb = Object->ResetUrb;
    RtlZeroMemory(urb, sizeof(struct _URB_PIPE_REQUEST));
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbHeader.Length =
        PortOsVersion(context) == OS_VERSION_FIRST ? RESET_PIPE_URB_LENGTH_OS1 : sizeof(struct _URB_PIPE_REQUEST);
    urb->UrbPipeRequest.PipeHandle = Object->InterruptPipe->PipeHandle;
    PIRP irp = Object->InterruptIrp;
    // A refused request never reaches the lower driver, so its completion routine is called by
    // hand with STATUS_CANCELLED. That sets ProcessingEnded, on which a stop is waiting.
    if (!PrepareInterruptIrp(Object, context, urb, InterruptPipeResetDone, NotificationReadDone)) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        InterruptPipeResetDone(Object->DeviceObject, irp, Object);
        return STATUS_CANCELLED;
    }
    // A stall is noticed in a completion routine, which may run at DISPATCH_LEVEL, where the
    // request cannot be sent directly.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
        return IoCallDriver(context->LowerDeviceObject, irp);
    }
    // The reset is a synchronous request below: it is sent from a worker.
    if (!QueueForwardIrp(Object->DeviceObject, irp)) {
        // No worker will send the IRP, so it is completed here as failed; otherwise
        // ProcessingEnded would never be set.
        irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        InterruptPipeResetDone(Object->DeviceObject, irp, Object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_PENDING;
}

// Second half of the reset: success sends the read prepared earlier, failure ends reading.
NTSTATUS InterruptPipeResetDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    CdcClassObject *object = (CdcClassObject *)Context;
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        SendInterruptRead(object, object->ReadCallback);
    } else {
        KeSetEvent(&object->ProcessingEnded, IO_NO_INCREMENT, FALSE);
    }
    // The IRP belongs to this driver and may already be on its way again as a read, so the I/O
    // manager must not go on completing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Expects InterruptUrb to be filled in already by StartInterruptRead.
NTSTATUS SendInterruptRead(CdcClassObject *Object, CdcReadCallback Callback)
{
    DeviceContext *context = ContextOf(Object);
    PIRP irp = Object->InterruptIrp;
    if (!PrepareInterruptIrp(Object, context, Object->InterruptUrb, InterruptReadComplete, Callback)) {
        irp->IoStatus.Status = STATUS_CANCELLED;
        InterruptReadComplete(Object->DeviceObject, irp, Object);
        return STATUS_CANCELLED;
    }
    return IoCallDriver(context->LowerDeviceObject, irp);
}

NTSTATUS InterruptReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    CdcClassObject *object = (CdcClassObject *)Context;
    // STATUS_MORE_PROCESSING_REQUIRED from the callback means that it has started the next
    // request. Any other value means that reading is over, and a waiting stop may go on.
    if (object->ReadCallback(DeviceObject, Irp, object) != STATUS_MORE_PROCESSING_REQUIRED) {
        KeSetEvent(&object->ProcessingEnded, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Compares only the code bits, so two statuses that differ outside the mask still match.
static BOOLEAN UsbdCodeIs(USBD_STATUS Status, USBD_STATUS Code)
{
    return ((ULONG)Status & USBD_STATUS_CODE_MASK) == ((ULONG)Code & USBD_STATUS_CODE_MASK);
}

NTSTATUS NotificationReadDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, CdcClassObject *Object)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    NTSTATUS status = Irp->IoStatus.Status;
    USBD_STATUS usbdStatus = Object->InterruptUrb->UrbHeader.Status;
    // An underrun only means that fewer bytes came than the buffer holds, which is normal for a
    // notification. A cancelled read is left out, so that it still ends reading.
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED && UsbdCodeIs(usbdStatus, USBD_STATUS_DATA_UNDERRUN)) {
        status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        Object->InterruptStallReset = 0;
        // The stack below is trusted no further than the buffer it was given.
        ULONG length = Object->InterruptUrb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (length > Object->InterruptPipe->MaximumPacketSize) {
            length = Object->InterruptPipe->MaximumPacketSize;
        }
        // The packet is used up before the next read starts, because that read goes into the same
        // InterruptBuffer and clears the URB.
        ProcessNotificationData(Object, Object->InterruptBuffer, length);
        StartInterruptRead(Object, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A stalled endpoint would silence the function until the next open:
    // clear it once and read on, as the receive path does with its pipe.
    if (status != STATUS_CANCELLED && UsbdCodeIs(usbdStatus, USBD_STATUS_STALL_PID) && !Object->InterruptStallReset) {
        Object->InterruptStallReset = 1;
        StartInterruptRead(Object, TRUE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return STATUS_SUCCESS;
}

// Ends the notification being collected without dispatching it.
static VOID DropNotification(CdcClassObject *Object)
{
    Object->ReassemblyState = CDC_REASSEMBLY_IDLE;
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    // The waiter only loses its link to this notification. It stays in its slot, where a later
    // notification can still complete it, or its timer can.
    Object->CurrentWaiter = NULL;
    KeReleaseSpinLock(&Object->NotificationLock, irql);
}

// Calls at most one handler. The form that takes the object is preferred to the one that takes the
// device. A known class code with neither form set ends here and is not passed to
// OtherNotification.
static VOID DispatchToHandlers(CdcClassObject *Object, const CdcNotificationHandlers *Handlers)
{
    PUCHAR notification = Object->ReassemblyBuffer;
    UCHAR type = notification[0] & CONTROL_REQUEST_TYPE_MASK;
    UCHAR code = notification[1];
    USHORT value = ReadWord(&notification[2]);
    USHORT index = ReadWord(&notification[4]);
    USHORT length = ReadWord(&notification[6]);
    PUCHAR data = &notification[CDC_NOTIFICATION_HEADER_SIZE];
    PDEVICE_OBJECT device = Object->DeviceObject;
    if (type == CONTROL_REQUEST_TYPE_CLASS) {
        switch (code) {
        case CDC_NETWORK_CONNECTION:
            if (Handlers->ObjectNetworkConnection != NULL) {
                Handlers->ObjectNetworkConnection(Object, index, value);
            } else if (Handlers->NetworkConnection != NULL) {
                Handlers->NetworkConnection(device, index, value);
            }
            return;
        case CDC_RESPONSE_AVAILABLE:
            if (Handlers->ObjectResponseAvailable != NULL) {
                Handlers->ObjectResponseAvailable(Object, index);
            } else if (Handlers->ResponseAvailable != NULL) {
                Handlers->ResponseAvailable(device, index);
            }
            return;
        case CDC_AUX_JACK_HOOK_STATE:
            if (Handlers->ObjectAuxJackHookState != NULL) {
                Handlers->ObjectAuxJackHookState(Object, index, value);
            } else if (Handlers->AuxJackHookState != NULL) {
                Handlers->AuxJackHookState(device, index, value);
            }
            return;
        case CDC_RING_DETECT:
            if (Handlers->ObjectRingDetect != NULL) {
                Handlers->ObjectRingDetect(Object, index);
            } else if (Handlers->RingDetect != NULL) {
                Handlers->RingDetect(device, index);
            }
            return;
        case CDC_SERIAL_STATE:
            if (Handlers->ObjectSerialState != NULL) {
                // The two data bytes are known to have arrived: DispatchNotification turns away a
                // serial state with a wLength below 2.
                Handlers->ObjectSerialState(Object, index, ReadWord(data));
            } else if (Handlers->SerialState != NULL) {
                Handlers->SerialState(device, index, ReadWord(data));
            }
            return;
        // These three carry a data block of varying length and share one handler type, so only the
        // choice of slot differs.
        case CDC_CALL_STATE_CHANGE:
        case CDC_LINE_STATE_CHANGE:
        case CDC_CONNECTION_SPEED_CHANGE: {
            CdcDataHandler objectForm = code == CDC_CALL_STATE_CHANGE   ? Handlers->ObjectCallStateChange
                                        : code == CDC_LINE_STATE_CHANGE ? Handlers->ObjectLineStateChange
                                                                        : Handlers->ObjectConnectionSpeedChange;
            CdcDataHandler deviceForm = code == CDC_CALL_STATE_CHANGE   ? Handlers->CallStateChange
                                        : code == CDC_LINE_STATE_CHANGE ? Handlers->LineStateChange
                                                                        : Handlers->ConnectionSpeedChange;
            if (objectForm != NULL) {
                objectForm(Object, index, length, data);
            }
            if (deviceForm != NULL) {
                deviceForm(device, index, length, data);
            }
            return;
        }
        default:
            break;
        }
    } else if (type == CONTROL_REQUEST_TYPE_VENDOR) {
        if (code == MCPC_MODE_REPORT_CODE) {
            // The mode report is kept in the object instead of going to a handler; only the low
            // byte of wValue is stored, so 0x0102 is kept as 0x02.
            Object->VendorModeReported = 1;
            Object->VendorMode = (UCHAR)value;
            return;
        }
        // Confirmations are withheld from OtherNotification. A waiter registered for one still
        // gets it, as DispatchNotification serves the waiter after the handlers.
        if (code == VENDOR_MODE_CONFIRMATION || code == VENDOR_MODE_CONFIRMATION_2) {
            return;
        }
    }
    // Reached by class codes without a case above, by other vendor codes and by the remaining
    // request types.
    if (Handlers->OtherNotification != NULL) {
        UCHAR flag = 0;
        Handlers->OtherNotification(device, notification, &flag);
    }
}

// Gives a complete notification first to the protocol's handlers and then to the waiter that
// BeginNotification found for it, if that waiter has not been taken in the meantime.
static VOID DispatchNotification(CdcClassObject *Object)
{
    PUCHAR notification = Object->ReassemblyBuffer;
    BOOLEAN serialState = (notification[0] & CONTROL_REQUEST_TYPE_MASK) == CONTROL_REQUEST_TYPE_CLASS &&
                          notification[1] == CDC_SERIAL_STATE;
    if (serialState && ReadWord(&notification[6]) < 2) {
        return;
    }
    KIRQL irql;
    // The lock covers only the read of the pointer. The handlers run without it, so they may call
    // routines here that take it.
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    const CdcNotificationHandlers *handlers = Object->Handlers;
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    if (handlers != NULL) {
        DispatchToHandlers(Object, handlers);
    }

    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    NotificationWaiter *waiter = Object->CurrentWaiter;
    NotificationWaiterRoutine armed = NULL;
    if (waiter != NULL) {
        CancelWaiterTimer(waiter);
        // Whoever swaps a non-null Armed out owns the waiter and completes it. Notification,
        // time-out and cancellation all do this, so just one of them succeeds and Completion runs
        // once.
        armed = (NotificationWaiterRoutine)InterlockedExchangePointer((PVOID volatile *)&waiter->Armed, NULL);
        if (armed != NULL) {
            // Emptied before Completion runs, so the completion routine can register a new waiter
            // for the same code.
            Object->WaiterSlots[SlotOf(waiter->Kind, waiter->Code)] = NULL;
        }
        Object->CurrentWaiter = NULL;
    }
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    if (armed != NULL) {
        ULONG collected = Object->CollectedLength;
        waiter->Status = STATUS_SUCCESS;
        waiter->Bytes = collected;
        if (waiter->Buffer != NULL) {
            // A short buffer gets only the start of the notification, while Bytes still reports
            // all of it: with 8 bytes of room and 10 collected, 8 are copied and Bytes is 10.
            RtlCopyMemory(waiter->Buffer, notification,
                          waiter->BufferLength < collected ? waiter->BufferLength : collected);
        }
        waiter->Completion(Object, waiter);
    }
}

// A first packet: its header decides how long the notification is.
static VOID BeginNotification(CdcClassObject *Object, PUCHAR Packet, ULONG Length)
{
    // Without a whole header there is no length to go by. The packet is discarded and the state
    // stays idle, as in the other early returns here.
    if (Length < CDC_NOTIFICATION_HEADER_SIZE) {
        return;
    }
    USHORT wLength = ReadWord(&Packet[6]);
    ULONG payload = Length - CDC_NOTIFICATION_HEADER_SIZE;
    if (payload < wLength && payload < (ULONG)(wLength >> 8)) {
        return;
    }
    if ((Packet[0] & NOTIFICATION_RECIPIENT_MASK) != NOTIFICATION_RECIPIENT_INTERFACE ||
        (Packet[0] & NOTIFICATION_DEVICE_TO_HOST) == 0) {
        return;
    }
    ULONG expected = (ULONG)wLength + CDC_NOTIFICATION_HEADER_SIZE;
    // Length is checked as well as expected, because Length is the number of bytes copied below.
    if (expected > CDC_NOTIFICATION_BUFFER_SIZE || Length > CDC_NOTIFICATION_BUFFER_SIZE) {
        return;
    }
    // A short packet ends the device's transfer: a notification it leaves
    // incomplete is over, and the next packet starts a notification of its
    // own rather than supplying this one's missing bytes.
    if (Length < expected && Length < Object->InterruptPipe->MaximumPacketSize) {
        return;
    }
    RtlCopyMemory(Object->ReassemblyBuffer, Packet, Length);
    // A serial state with wLength 2 expects 10 bytes. With 8-byte packets the first brings 8, a
    // full packet, so the state becomes collecting; the second brings 2 and completes it. With
    // 16-byte packets all 10 arrive at once.
    Object->ExpectedLength = expected;
    Object->CollectedLength = Length;
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    // The waiter is looked up at the first packet. One registered while the rest is being
    // collected does not get this notification.
    Object->CurrentWaiter = Object->WaiterSlots[SlotOf(Packet[0], Packet[1])];
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    Object->ReassemblyState = Length == expected ? CDC_REASSEMBLY_COMPLETE : CDC_REASSEMBLY_COLLECTING;
}

// A continuation packet. A notification that the device ends (with an
// empty or short packet) before all its bytes came is dropped: dispatching
// it would hand on whatever an earlier notification left in the buffer.
static VOID ContinueNotification(CdcClassObject *Object, PUCHAR Packet, ULONG Length)
{
    ULONG collected = Object->CollectedLength;
    // More bytes than announced end the notification. The packet that brought them is dropped with
    // it and is not taken as the start of a new one.
    if (collected + Length > Object->ExpectedLength) {
        DropNotification(Object);
        return;
    }
    RtlCopyMemory(Object->ReassemblyBuffer + collected, Packet, Length);
    Object->CollectedLength = collected + Length;
    // Tested before the short-packet rule, since the last packet of a complete notification is
    // often short itself.
    if (Object->CollectedLength == Object->ExpectedLength) {
        Object->ReassemblyState = CDC_REASSEMBLY_COMPLETE;
    } else if (Length == 0 || Length < Object->InterruptPipe->MaximumPacketSize) {
        DropNotification(Object);
    }
}

// Takes one packet through the reassembly states: idle tries to begin a notification, collecting
// adds to it, and complete is dispatched in the same call, so it is never left standing between
// packets.
VOID ProcessNotificationData(CdcClassObject *Object, PUCHAR Packet, ULONG Length)
{
    if (ContextOf(Object) == NULL) {
        return;
    }
    if (Object->ReassemblyState == CDC_REASSEMBLY_COLLECTING) {
        ContinueNotification(Object, Packet, Length);
    } else if (Object->ReassemblyState == CDC_REASSEMBLY_IDLE) {
        BeginNotification(Object, Packet, Length);
    }
    if (Object->ReassemblyState == CDC_REASSEMBLY_COMPLETE) {
        // Set before the dispatch, so the next packet begins a new notification whichever way the
        // dispatch returns.
        Object->ReassemblyState = CDC_REASSEMBLY_IDLE;
        DispatchNotification(Object);
    }
}

// Takes every waiter out of its slot; each completes with STATUS_CANCELLED.
static VOID CancelAllWaiters(CdcClassObject *Object)
{
    // The lock is taken anew for each slot and released before the armed routine runs, because
    // NotificationWaiterCancelled takes it itself to empty the slot.
    for (ULONG slot = 0; slot < CDC_WAITER_SLOTS; ++slot) {
        KIRQL irql;
        KeAcquireSpinLock(&Object->NotificationLock, &irql);
        NotificationWaiter *waiter = Object->WaiterSlots[slot];
        NotificationWaiterRoutine armed = NULL;
        if (waiter != NULL) {
            waiter->Cancelled = 1;
            armed = (NotificationWaiterRoutine)InterlockedExchangePointer((PVOID volatile *)&waiter->Armed, NULL);
        }
        KeReleaseSpinLock(&Object->NotificationLock, irql);
        if (armed != NULL) {
            armed(Object, waiter);
        }
    }
}

// Undoes one start. Only the stop that matches the first start ends reading; earlier ones just
// lower the count, and one without a start fails. It waits, so it must be called where waiting is
// allowed.
NTSTATUS TQCDC_StopNotificationProcessingExGen(CdcClassObject *Object)
{
    if (Object == NULL) {
        return STATUS_SUCCESS;
    }
    if (ContextOf(Object) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // An object whose resources were never set up has nothing started.
    if (Object->ResetUrb == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(KeWaitForSingleObject(&Object->NotificationMutex, Executive, KernelMode, FALSE, NULL))) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (Object->UseCount <= 0) {
        status = STATUS_UNSUCCESSFUL;
    } else if (Object->UseCount > 1) {
        Object->UseCount--;
    } else {
        KIRQL irql;
        KeAcquireSpinLock(&Object->NotificationLock, &irql);
        Object->Stopping = 1;
        KeReleaseSpinLock(&Object->NotificationLock, irql);
        // One cancel may miss: it can fall between two requests, and preparing the IRP again wipes
        // it out. The cancel is therefore repeated every 10 ms until ProcessingEnded shows that no
        // request is left.
        for (;;) {
            KeAcquireSpinLock(&Object->NotificationLock, &irql);
            IoCancelIrp(Object->InterruptIrp);
            KeReleaseSpinLock(&Object->NotificationLock, irql);
            LARGE_INTEGER step;
            step.QuadPart = NOTIFICATION_STOP_WAIT;
            if (WaitAtPassiveLevel(&Object->ProcessingEnded, &step, "TQCDC_StopNotificationProcessingExGen") !=
                STATUS_TIMEOUT) {
                break;
            }
        }
        // Reading has ended, so no notification can compete for the waiters, and Stopping is still
        // set, so RegisterNotificationWaiter adds no new ones behind this loop.
        CancelAllWaiters(Object);
        Object->Stopping = 0;
        // Only possible now: until ProcessingEnded was set, the USB stack could still write into
        // InterruptBuffer.
        FreeProcessingBuffers(Object);
        Object->UseCount = 0;
    }
    KeReleaseMutex(&Object->NotificationMutex, FALSE);
    return status;
}

// A refused waiter is completed as well as reported, so its Completion runs before
// RegisterNotificationWaiter returns the failure.
static NTSTATUS RefuseWaiter(NotificationWaiter *Waiter, NTSTATUS Result)
{
    Waiter->Status = Result;
    Waiter->Completion(Waiter->Object, Waiter);
    return Result;
}

// The caller fills in Kind, Code, Completion, ReferenceCounter and the buffer beforehand.
// Completion is called on every outcome except STATUS_INVALID_PARAMETER, and may run before this
// returns.
NTSTATUS RegisterNotificationWaiter(CdcClassObject *Object, NotificationWaiter *Waiter)
{
    if (Waiter == NULL || Waiter->Completion == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    Waiter->Bytes = 0;
    Waiter->DeviceObject = Object->DeviceObject;
    Waiter->Status = STATUS_PENDING;
    Waiter->Object = Object;
    Waiter->BindingContext = Object->BindingContext;
    DeviceContext *context = ContextOf(Object);
    // An early check without the lock. Stopping is tested again under the lock below, since a stop
    // can begin in between.
    if ((context != NULL && context->UsbRequestsRefused) || Object->Stopping) {
        return RefuseWaiter(Waiter, STATUS_CANCELLED);
    }
    // The timer is ready and armed before the waiter is published: whoever
    // takes it from its slot may cancel the timer at once.
    KeInitializeTimer(&Waiter->Timer);
    KeInitializeDpc(&Waiter->TimerDpc, NotificationWaiterTimeoutDpc, Waiter);
    ULONG slot = SlotOf(Waiter->Kind, Waiter->Code);
    NTSTATUS result = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    // A slot holds one waiter. A second one for the same code is refused as busy, and the first is
    // left undisturbed.
    if (Object->WaiterSlots[slot] != NULL) {
        result = STATUS_DEVICE_BUSY;
    } else if (Object->Stopping) {
        result = STATUS_CANCELLED;
    } else {
        InterlockedExchangePointer((PVOID volatile *)&Waiter->Armed, (PVOID)NotificationWaiterCancelled);
        // This reference belongs to the timer and keeps the request alive until the timer is
        // cancelled or its DPC has run. It is taken before the timer is set, so the DPC cannot
        // release it first.
        InterlockedIncrement(Waiter->ReferenceCounter);
        LARGE_INTEGER due;
        due.QuadPart = NOTIFICATION_WAITER_TIMEOUT;
        KeSetTimer(&Waiter->Timer, due, &Waiter->TimerDpc);
        Object->WaiterSlots[slot] = Waiter;
    }
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    if (result != STATUS_SUCCESS) {
        return RefuseWaiter(Waiter, result);
    }
    return STATUS_SUCCESS;
}

// Runs only for the caller that swapped Armed out, so it has the waiter to itself. It is also the
// path of a time-out, which is why a timed-out waiter completes with STATUS_CANCELLED.
VOID NotificationWaiterCancelled(CdcClassObject *Object, NotificationWaiter *Waiter)
{
    CancelWaiterTimer(Waiter);
    KIRQL irql;
    KeAcquireSpinLock(&Object->NotificationLock, &irql);
    ULONG slot = SlotOf(Waiter->Kind, Waiter->Code);
    // The slot is cleared only if it still holds this waiter, so that another one registered for
    // the same code is not lost.
    if (Object->WaiterSlots[slot] == Waiter) {
        Object->WaiterSlots[slot] = NULL;
    }
    // Otherwise a notification still being collected would reach for this waiter when it
    // completes.
    if (Object->CurrentWaiter == Waiter) {
        Object->CurrentWaiter = NULL;
    }
    KeReleaseSpinLock(&Object->NotificationLock, irql);
    Waiter->Status = STATUS_CANCELLED;
    Waiter->Completion(Object, Waiter);
}

// TRUE means that this call took the waiter and its Completion has run. FALSE means that it was
// never registered or that someone else took it first.
BOOLEAN CancelNotificationWaiter(NotificationWaiter *Waiter)
{
    CdcClassObject *object = Waiter->Object;
    if (object == NULL) {
        return FALSE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&object->NotificationLock, &irql);
    Waiter->Cancelled = 1;
    NotificationWaiterRoutine armed =
        (NotificationWaiterRoutine)InterlockedExchangePointer((PVOID volatile *)&Waiter->Armed, NULL);
    KeReleaseSpinLock(&object->NotificationLock, irql);
    if (armed == NULL) {
        return FALSE;
    }
    armed(object, Waiter);
    return TRUE;
}

// The time-out marks the request timed out only when it took the waiter: a
// notification that completed the waiter first has confirmed the request.
VOID NotificationWaiterTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NotificationWaiter *waiter = (NotificationWaiter *)DeferredContext;
    // ReferenceCounter has to point at the ReferenceCount inside a ModeRequest, because the
    // request is found from that address. It is worked out before the cancel, which runs the
    // waiter's Completion.
    ModeRequest *request = CONTAINING_RECORD(waiter->ReferenceCounter, ModeRequest, ReferenceCount);
    if (CancelNotificationWaiter(waiter)) {
        // Replaces only STATUS_SUCCESS, so a failure recorded earlier in the request is kept.
        InterlockedCompareExchange((volatile LONG *)&request->Status, STATUS_IO_TIMEOUT, STATUS_SUCCESS);
    }
    // Gives back the timer's reference whether or not the waiter was taken. CancelWaiterTimer
    // leaves it alone here, because the timer has already expired.
    ReleaseModeRequest(request, 1);
}
