// READ, WRITE and FLUSH_BUFFERS of a port. The read and write engines that
// serve them are not part of this driver yet: until they are, these
// requests are refused as a port without data transfer would refuse them,
// and never passed to the USB stack below.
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

NTSTATUS DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CompleteIfError(RefuseDataRequest, DeviceObject, Irp);
}

NTSTATUS DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CompleteIfError(RefuseDataRequest, DeviceObject, Irp);
}
