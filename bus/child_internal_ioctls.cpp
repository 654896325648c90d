// The children's internal device-control requests and the device-control
// requests from above them: the USB hub requests a function driver sends to
// what it takes for its USB device, and the children's own custom codes. The
// file ends in the sorted table of codes and ChildInternalIoctl, which
// dispatches through it.
#include "bus.h"

// Sends the request unchanged to the parent's PhysicalDeviceObject, not to the LowerDeviceObject
// that the Plug and Play code uses. *CompleteIrp is cleared only when the IRP is really handed on.
// For an orphan it keeps the caller's 1, so the caller still has to complete the IRP with the
// error.
NTSTATUS ChildPassIoctlToParent(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Stack);
    if (ChildBusExtension(Child) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *CompleteIrp = 0;
    // The next driver reuses this stack location and so sees the same code and buffers. After
    // IoCallDriver the IRP belongs to that driver and must not be touched here.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Child->Context.PhysicalDeviceObject, Irp);
}

// Requests from above skip the table: whatever the code, the parent gets it. Only an orphan's
// request is completed here.
NTSTATUS ChildDeviceControl(PDEVICE_OBJECT ChildDevice, PIRP Irp)
{
    ChildPdoExtension *child = (ChildPdoExtension *)ChildDevice->DeviceExtension;
    UCHAR complete = 1;
    NTSTATUS status = ChildPassIoctlToParent(child, Irp, IoGetCurrentIrpStackLocation(Irp), &complete);
    if (!complete) {
        return status;
    }
    return CompleteMarkedPending(Irp, status);
}

// A row with this handler keeps its code from the parent. Deleting the row would not do the same,
// since unlisted codes are passed on.
static NTSTATUS ChildRejectIoctl(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    UNREFERENCED_PARAMETER(CompleteIrp);
    return STATUS_INVALID_PARAMETER;
}

// A port reset of one function would reset the whole composite device: it
// is agreed to and nothing is done.
static NTSTATUS NullHook(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    UNREFERENCED_PARAMETER(CompleteIrp);
    return STATUS_SUCCESS;
}

static NTSTATUS ChildCycleDevicePort(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Stack);
    if (ChildBusExtension(Child) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *CompleteIrp = 0;
    // The location is copied, not skipped, because the control code changes below; with a skip,
    // the change would overwrite the caller's own parameters.
    IoCopyCurrentIrpStackLocationToNext(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_CYCLE_PORT;
    return IoCallDriver(Child->Context.PhysicalDeviceObject, Irp);
}

// The composite device's whole configuration descriptor. The code is
// METHOD_NEITHER: the caller's buffer is the IRP's UserBuffer.
static NTSTATUS ChildGetFullConfigDescriptor(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack,
                                             PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(CompleteIrp);
    FunctionRecord *record = ChildFunctionRecord(Child);
    const USB_CONFIGURATION_DESCRIPTOR *descriptor = NULL;
    if (record != NULL && record->Interface != NULL && record->Interface->Owner != NULL) {
        descriptor = record->Interface->Owner->Descriptor;
    }
    // Cleared before the null check, so that a failure reports no bytes.
    Irp->IoStatus.Information = 0;
    if (descriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG copied = 0;
    // wTotalLength covers the interface and endpoint descriptors behind the 9-byte header too, so
    // Descriptor must point to the whole block in one piece.
    NTSTATUS status = CopyToTransferBuffer(Irp->UserBuffer, NULL, Stack->Parameters.DeviceIoControl.OutputBufferLength,
                                           &copied, descriptor, descriptor->wTotalLength);
    Irp->IoStatus.Information = copied;
    return status;
}

struct ChildIoctlRow {
    ULONG IoControlCode;
    ChildIoctlHandler Handler;
    ULONG_PTR Reserved;
};

// Rows must ascend by code with the access bits masked off, and no two may share such a masked
// code, or the binary search misses a row.
static const ChildIoctlRow ChildInternalIoctlTable[] = {
    {IOCTL_INTERNAL_USB_SUBMIT_URB, ChildSubmitUrb, 0},
    {IOCTL_INTERNAL_USB_RESET_PORT, NullHook, 0},
    {IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO, ChildPassIoctlToParent, 0},
    {IOCTL_INTERNAL_USB_GET_PORT_STATUS, ChildPassIoctlToParent, 0},
    {IOCTL_INTERNAL_USB_ENABLE_PORT, ChildRejectIoctl, 0},
    {IOCTL_INTERNAL_USB_GET_HUB_COUNT, ChildPassIoctlToParent, 0},
    {IOCTL_INTERNAL_USB_CYCLE_PORT, ChildRejectIoctl, 0},
    {IOCTL_INTERNAL_USB_GET_HUB_NAME, ChildPassIoctlToParent, 0},
    {IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, ChildSubmitIdleNotification, 0},
    {IOCTL_INTERNAL_USB_GET_BUS_INFO, ChildPassIoctlToParent, 0},
    {IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, ChildPassIoctlToParent, 0},
    {IOCTL_INTERNAL_USB_GET_BUSGUID_INFO, ChildPassIoctlToParent, 0},
    {IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO, ChildPassIoctlToParent, 0},
    {IOCTL_CHILD_CYCLE_DEVICE_PORT, ChildCycleDevicePort, 0},
    {IOCTL_CHILD_GET_FULL_CONFIG_DESCRIPTOR, ChildGetFullConfigDescriptor, 0},
    {0x22280F, ChildRejectIoctl, 0},
    {0x222813, ChildRejectIoctl, 0},
    {0x222817, ChildRejectIoctl, 0},
};

#define CHILD_IOCTL_ROW_COUNT (sizeof(ChildInternalIoctlTable) / sizeof(ChildInternalIoctlTable[0]))

// Two kinds of code fall through to the parent: those without a row, and those that match a row
// except in their access bits. With 18 rows, 0x222813 is found by probing rows 9, 14 and 16.
static ChildIoctlHandler FindChildIoctlHandler(ULONG Code)
{
    ULONG low = 0;
    ULONG high = CHILD_IOCTL_ROW_COUNT;
    ULONG key = Code & ~IOCTL_ACCESS_BITS;
    while (low < high) {
        ULONG middle = low + (high - low) / 2;
        ULONG rowKey = ChildInternalIoctlTable[middle].IoControlCode & ~IOCTL_ACCESS_BITS;
        if (rowKey == key) {
            return ChildInternalIoctlTable[middle].IoControlCode == Code ? ChildInternalIoctlTable[middle].Handler
                                                                         : ChildPassIoctlToParent;
        }
        if (rowKey < key) {
            low = middle + 1;
        } else {
            // high is exclusive, so this drops just the row probed; middle - 1 would skip an
            // unchecked row and wrap at 0.
            high = middle;
        }
    }
    return ChildPassIoctlToParent;
}

NTSTATUS ChildInternalIoctl(PDEVICE_OBJECT ChildDevice, PIRP Irp)
{
    ChildPdoExtension *child = (ChildPdoExtension *)ChildDevice->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;
    if (ChildBusExtension(child) == NULL) {
        // An orphan's composite device is gone.
        status = STATUS_DELETE_PENDING;
    } else {
        // A handler that passes on or keeps the IRP must clear this; otherwise the IRP is
        // completed below with the handler's status.
        UCHAR complete = 1;
        ChildIoctlHandler handler = FindChildIoctlHandler(stack->Parameters.DeviceIoControl.IoControlCode);
        status = handler(child, Irp, stack, &complete);
        if (!complete) {
            return status;
        }
    }
    // Information stays as the handler left it, such as the byte count of a descriptor copy. The
    // local status is returned because the IRP may be freed once completed.
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}
