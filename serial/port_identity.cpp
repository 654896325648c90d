// The port identity requests of a cooperating application: the fixed
// identity string, and a request held until the device goes away.
#include "serial_internal.h"

const CHAR PortIdentityName[PORT_IDENTITY_NAME_LENGTH] = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA";

static VOID FinishRemovalWait(PIRP Irp, NTSTATUS Status)
{
    if (Status == STATUS_SUCCESS) {
        *(PULONG)Irp->AssociatedIrp.SystemBuffer = PORT_REMOVED_VALUE;
        Irp->IoStatus.Information = sizeof(ULONG);
    } else {
        Irp->IoStatus.Information = 0;
    }
    CompleteWithStatus(Irp, Status, IO_NO_INCREMENT);
}

// Takes the pending wait out of the port, under the cancel spin lock. Null
// when there is none or when its cancel routine already owns it.
static PIRP TakeRemovalWait(PortContext *Port, NTSTATUS *Status)
{
    PIRP irp = Port->Identity.WaitIrp;
    if (irp == NULL) {
        Port->Identity.WaitPending = 0;
        return NULL;
    }
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
        // CancelRemovalWait is running and completes it.
        *Status = STATUS_PENDING;
        return NULL;
    }
    if (irp->Cancel) {
        *Status = STATUS_CANCELLED;
    }
    Port->Identity.WaitIrp = NULL;
    Port->Identity.WaitPending = 0;
    return irp;
}

VOID EnablePortIdentity(PortContext *Port)
{
    Port->Identity.Enabled = PortParameter(Port, PortParamEnableCR1146);
    if (Port->Identity.Enabled != 0) {
        KIRQL irql;
        KeAcquireSpinLock(&Port->Lock, &irql);
        Port->Identity.Name = PortIdentityName;
        Port->Identity.NameLength = PORT_IDENTITY_NAME_LENGTH;
        Port->Identity.WaitPending = 0;
        KeReleaseSpinLock(&Port->Lock, irql);
    }
}

NTSTATUS CompleteRemovalWait(PortContext *Port, NTSTATUS Status)
{
    if (!Port->Identity.WaitPending) {
        return STATUS_SUCCESS;
    }
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PIRP irp = TakeRemovalWait(Port, &Status);
    IoReleaseCancelSpinLock(cancelIrql);
    if (irp != NULL) {
        FinishRemovalWait(irp, Status);
    }
    return Status;
}

// Clears the port's fields only when they still hold this IRP: a newer wait
// may have taken its place.
VOID CancelRemovalWait(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (port != NULL && port->Identity.WaitIrp == Irp) {
        port->Identity.WaitIrp = NULL;
        port->Identity.WaitPending = 0;
    }
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Irp->IoStatus.Information = 0;
    CompleteWithStatus(Irp, STATUS_CANCELLED, IO_SERIAL_INCREMENT);
}

static NTSTATUS GetIdentity(PortContext *Port, PIRP Irp, PUCHAR CompleteNow)
{
    *CompleteNow = 1;
    ULONG length = OutputLengthOf(Irp);
    if (length < Port->Identity.NameLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    Irp->IoStatus.Information =
        CopyIntoBuffer(Irp->AssociatedIrp.SystemBuffer, length, 0, Port->Identity.Name, Port->Identity.NameLength);
    return STATUS_SUCCESS;
}

// The new wait replaces any older one, which completes with STATUS_CANCELLED.
static NTSTATUS WaitForRemoval(PortContext *Port, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *CompleteNow = 0;
    NTSTATUS oldStatus = STATUS_CANCELLED;
    NTSTATUS status = STATUS_PENDING;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PIRP old = Port->Identity.WaitPending ? TakeRemovalWait(Port, &oldStatus) : NULL;
    IoSetCancelRoutine(Irp, CancelRemovalWait);
    if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
        status = STATUS_CANCELLED;
    } else {
        IoMarkIrpPending(Irp);
        Port->Identity.WaitIrp = Irp;
        Port->Identity.WaitPending = 1;
    }
    IoReleaseCancelSpinLock(cancelIrql);
    if (old != NULL) {
        FinishRemovalWait(old, STATUS_CANCELLED);
    }
    if (status == STATUS_CANCELLED) {
        FinishRemovalWait(Irp, STATUS_CANCELLED);
    }
    return status;
}

NTSTATUS PortIdentityIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (port == NULL || port->Identity.Enabled == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    switch (IoctlCodeOf(Irp)) {
    case IOCTL_PORT_GET_IDENTITY:
        return GetIdentity(port, Irp, CompleteNow);
    case IOCTL_PORT_WAIT_REMOVAL:
        return WaitForRemoval(port, Irp, CompleteNow);
    default:
        return STATUS_NOT_SUPPORTED;
    }
}
