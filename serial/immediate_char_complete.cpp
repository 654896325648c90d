// The end of an immediate character sent as its own bulk transfer on the
// application's IOCTL IRP: one such character is in flight per port, and its
// record is cleared under the port lock that the sender tested it under.
#include "serial_internal.h"

NTSTATUS ImmediateCharComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    PortContext *port = (PortContext *)Context;
    if (Irp->PendingReturned) {
        IoMarkIrpPending(Irp);
    }
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    PURB urb = port->PendingImmediateUrb;
    port->PendingImmediateIrp = NULL;
    port->PendingImmediateUrb = NULL;
    KeReleaseSpinLock(&port->Lock, irql);
    if (urb != NULL) {
        if (urb->UrbBulkOrInterruptTransfer.TransferBuffer != NULL) {
            ExFreePoolWithTag(urb->UrbBulkOrInterruptTransfer.TransferBuffer, SERIAL_POOL_TAG);
        }
        ExFreePoolWithTag(urb, SERIAL_POOL_TAG);
    }
    Irp->IoStatus.Information = 0;
    return Irp->IoStatus.Status;
}
