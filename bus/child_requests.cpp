// The children's requests other than Plug and Play, power and device
// control: whatever else a child gets goes to the bus device's own
// handlers.
#include "bus.h"

NTSTATUS ChildPassToParent(PDEVICE_OBJECT ChildDevice, PIRP Irp)
{
    ChildPdoExtension *child = (ChildPdoExtension *)ChildDevice->DeviceExtension;
    if (ChildBusExtension(child) == NULL) {
        Irp->IoStatus.Status = STATUS_DELETE_PENDING;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_DELETE_PENDING;
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(child->Context.PhysicalDeviceObject, Irp);
}
