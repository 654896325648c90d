// IRP_MJ_DEVICE_CONTROL of a serial port: IOCTL_SERIAL_* codes go through
// the bound protocol's table (the port's own after surprise removal fails
// them), every other code to the port identity requests; and the
// QUERY_INFORMATION and SET_INFORMATION handlers behind the error gate.
#include "serial_internal.h"

#define SERIAL_IOCTL_SHAPE_MASK 0xFFFFC003u
#define SERIAL_IOCTL_SHAPE (FILE_DEVICE_SERIAL_PORT << 16) // METHOD_BUFFERED, FILE_ANY_ACCESS
#define IOCTL_FUNCTION_SHIFT 2
#define IOCTL_FUNCTION_MASK 0xFFFu

// The table index of an IOCTL_SERIAL_* code, or SERIAL_IOCTL_COUNT for any
// other code. Function code 0 is no table code: the unsigned compare keeps
// it (and every code above the table) out of the table.
static ULONG SerialIoctlIndex(ULONG Code)
{
    if ((Code & SERIAL_IOCTL_SHAPE_MASK) != SERIAL_IOCTL_SHAPE) {
        return SERIAL_IOCTL_COUNT;
    }
    ULONG index = ((Code >> IOCTL_FUNCTION_SHIFT) & IOCTL_FUNCTION_MASK) - 1u;
    return index < SERIAL_IOCTL_COUNT ? index : SERIAL_IOCTL_COUNT;
}

static BOOLEAN PortIsOffline(PortContext *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    BOOLEAN offline = Port->Offline != 0;
    KeReleaseSpinLock(&Port->Lock, irql);
    return offline;
}

NTSTATUS DispatchOtherIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (port != NULL && port->Identity.Enabled != 0) {
        return PortIdentityIoctl(DeviceObject, Irp, CompleteNow);
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status = CompleteIfError(NULL, DeviceObject, Irp);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    PortContext *port = GetPortContext(DeviceObject);
    Irp->IoStatus.Information = 0;
    UCHAR completeNow = 1;
    if (port == NULL) {
        CompleteWithStatus(Irp, STATUS_NO_SUCH_DEVICE, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    BOOLEAN offline = PortIsOffline(port);
    ULONG index = SerialIoctlIndex(IoctlCodeOf(Irp));
    const SerialProtocol *protocol = port->Protocol;

    // A table entry that a later protocol or engine fills is still null:
    // the request is refused as an unknown code.
    SerialIoctlHandler handler = NULL;
    if (offline && index < SERIAL_IOCTL_COUNT) {
        status = STATUS_DELETE_PENDING;
    } else if (!offline && protocol != NULL && index < SERIAL_IOCTL_COUNT && index < protocol->IoctlCount &&
               (handler = protocol->IoctlTable[index]) != NULL) {
        status = handler(DeviceObject, Irp, &completeNow);
    } else {
        status = DispatchOtherIoctl(DeviceObject, Irp, &completeNow);
        if (status == STATUS_NOT_SUPPORTED) {
            completeNow = 1;
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    if (completeNow && status != STATUS_PENDING) {
        CompleteWithStatus(Irp, status, IO_NO_INCREMENT);
    }
    return status;
}

NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CompleteIfError(QueryFileInformation, DeviceObject, Irp);
}

NTSTATUS DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CompleteIfError(SetFileInformation, DeviceObject, Irp);
}
