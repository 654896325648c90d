// The modem-status poller of protocols without an interrupt endpoint: every
// 50 ms, measured from the end of one poll to the start of the next, the
// bound protocol's own IOCTL_SERIAL_GET_MODEMSTATUS handler runs on the
// port's private IRP, so modem-line changes reach the wait-on-mask events
// without an application asking.
#include "serial_internal.h"

static NTSTATUS SendModemStatusPoll(PortContext *Port);

BOOLEAN IsPollIrp(PortContext *Port, PIRP Irp)
{
    return Port != NULL && Irp == Port->Poller.Irp && (Port->Poller.Marker & POLL_MARKER_IN_HANDLER) != 0;
}

// The send is this routine's last touch of the port: a send that ends the
// cycle has cleared the running flag before it signalled the poller event,
// and a stopper released by that signal may free the port at once on
// another processor.
static VOID PollModemStatusDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    PortContext *port = (PortContext *)DeferredContext;
    port->Poller.Marker &= ~POLL_MARKER_TIMER_ARMED;
    SendModemStatusPoll(port);
}

NTSTATUS InitModemStatusPoller(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    CCHAR stackSize = (CCHAR)(port->Device->LowerDeviceObject->StackSize + 1);
    port->Poller.Irp = (PIRP)AllocatePortPool(IoSizeOfIrp(stackSize), SERIAL_IRP_POOL_TAG);
    if (port->Poller.Irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeInitializeEvent(&port->Poller.Event, NotificationEvent, FALSE);
    KeInitializeTimer(&port->Poller.Timer);
    KeInitializeDpc(&port->Poller.Dpc, PollModemStatusDpc, port);
    return STATUS_SUCCESS;
}

VOID FreeModemStatusPoller(PortContext *Port)
{
    if (Port->Poller.Irp == NULL) {
        return;
    }
    KeCancelTimer(&Port->Poller.Timer);
    KeRemoveQueueDpc(&Port->Poller.Dpc);
    ExFreePool(Port->Poller.Irp);
    Port->Poller.Irp = NULL;
}

// The end of one poll: success re-arms the timer and keeps the cycle alive;
// a cancel or any failure ends it.
static NTSTATUS ModemStatusPollDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, DeviceContext *Context)
{
    PortContext *port = GetPortContext(DeviceObject);
    NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_CANCELLED) {
        port->Poller.Running = 0;
        return STATUS_CANCELLED;
    }
    if (!NT_SUCCESS(status)) {
        port->Poller.Running = 0;
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = MODEM_STATUS_POLL_PERIOD;
    port->Poller.Marker |= POLL_MARKER_TIMER_ARMED;
    KeSetTimer(&port->Poller.Timer, dueTime, &port->Poller.Dpc);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CompleteModemStatusPoll(PDEVICE_OBJECT DeviceObject, PIRP Irp, DeviceContext *Context)
{
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    port->Poller.InFlight = 0;
    port->Poller.Marker &= ~POLL_MARKER_IN_HANDLER;
    PollCompletionRoutine callback = port->Poller.Callback;
    NTSTATUS status = callback != NULL ? callback(DeviceObject, Irp, Context) : STATUS_SUCCESS;
    IoReleaseCancelSpinLock(cancelIrql);
    if (status != STATUS_MORE_PROCESSING_REQUIRED) {
        KeSetEvent(&port->Poller.Event, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

static VOID PreparePollIrp(PortContext *Port)
{
    PIRP irp = Port->Poller.Irp;
    CCHAR stackSize = (CCHAR)(Port->Device->LowerDeviceObject->StackSize + 1);
    IoInitializeIrp(irp, IoSizeOfIrp(stackSize), stackSize);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->DeviceObject = Port->DeviceObject;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_GET_MODEMSTATUS;
    stack->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
    irp->AssociatedIrp.SystemBuffer = &Port->Poller.StatusBuffer;
    irp->IoStatus.Information = 0;
    Port->Poller.Marker = POLL_MARKER_IN_HANDLER;
    Port->Poller.PollComplete = CompleteModemStatusPoll;
}

static NTSTATUS SendModemStatusPoll(PortContext *Port)
{
    ModemStatusPoller *poller = &Port->Poller;
    KeClearEvent(&poller->Event);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    poller->Callback = ModemStatusPollDone;
    BOOLEAN stopRequested = poller->StopRequested != 0;
    poller->InFlight = 1;
    IoReleaseCancelSpinLock(cancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    BOOLEAN offline = Port->Offline != 0;
    KeReleaseSpinLock(&Port->Lock, irql);

    PreparePollIrp(Port);
    PIRP irp = poller->Irp;
    if (stopRequested || offline) {
        // The completion ends the cycle and signals the event.
        irp->IoStatus.Status = STATUS_CANCELLED;
        CompleteModemStatusPoll(Port->DeviceObject, irp, Port->Device);
        return STATUS_CANCELLED;
    }
    const SerialProtocol *protocol = Port->Protocol;
    SerialIoctlHandler *table = protocol != NULL ? protocol->IoctlTable : NULL;
    ULONG count = protocol != NULL ? protocol->IoctlCount : 0;
    if (table == NULL || count <= POLL_IOCTL_INDEX || table[POLL_IOCTL_INDEX] == NULL) {
        // No handler: the poll never started, so nothing is in flight, and
        // the cycle ends here.
        IoAcquireCancelSpinLock(&cancelIrql);
        poller->InFlight = 0;
        poller->Marker = 0;
        poller->Running = 0;
        IoReleaseCancelSpinLock(cancelIrql);
        KeSetEvent(&poller->Event, IO_NO_INCREMENT, FALSE);
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR completeNow = 1;
    NTSTATUS status = table[POLL_IOCTL_INDEX](Port->DeviceObject, irp, &completeNow);
    if (completeNow && status != STATUS_PENDING) {
        irp->IoStatus.Status = status;
        CompleteModemStatusPoll(Port->DeviceObject, irp, Port->Device);
    }
    return status;
}

// Starts a poll cycle unless one is alive already: a second start while a
// poll or its timer is outstanding would run two cycles on the one IRP.
NTSTATUS StartModemStatusPoller(DeviceContext *Context)
{
    PortContext *port = (PortContext *)Context->DriverRecord;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (port->Poller.Running) {
        IoReleaseCancelSpinLock(cancelIrql);
        return STATUS_SUCCESS;
    }
    port->Poller.Running = 1;
    IoReleaseCancelSpinLock(cancelIrql);
    NTSTATUS status = SendModemStatusPoll(port);
    if (!NT_SUCCESS(status)) {
        IoAcquireCancelSpinLock(&cancelIrql);
        port->Poller.Running = 0;
        IoReleaseCancelSpinLock(cancelIrql);
    }
    return status;
}

NTSTATUS StopModemStatusPoller(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (port == NULL || port->Poller.Irp == NULL) {
        return STATUS_SUCCESS;
    }
    ModemStatusPoller *poller = &port->Poller;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (poller->Started == 1) {
        poller->Started = poller->Running;
    }
    if (poller->Started != 1) {
        IoReleaseCancelSpinLock(cancelIrql);
        return STATUS_SUCCESS;
    }
    BOOLEAN inFlight = poller->InFlight != 0;
    poller->StopRequested = 1;
    IoReleaseCancelSpinLock(cancelIrql);
    if (inFlight) {
        IoCancelIrp(poller->Irp);
    }
    while (KeWaitForSingleObject(&poller->Event, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) {
    }
    poller->StopRequested = 0;
    poller->Started = 0;
    return STATUS_SUCCESS;
}
