// READ of a port. The read engine that serves it is not part of this driver
// yet: until it is, a read is refused as a port without reception would
// refuse it, and never passed to the USB stack below.
#include "serial_internal.h"

static NTSTATUS RefuseDataRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    CompleteWithStatus(Irp, STATUS_INVALID_DEVICE_REQUEST, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CompleteIfError(RefuseDataRequest, DeviceObject, Irp);
}
