// The bus device's own requests: what it refuses, the host-controller and
// hub queries it passes down, and its bus relations, through which the Plug
// and Play manager learns the children.
#include "bus.h"

NTSTATUS CompleteInvalidParameter(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CompleteMarkedPending(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoMarkIrpPending(Irp);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_PENDING;
}

NTSTATUS BusPassInternalIoctlDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->LowerDeviceObject == NULL) {
        return CompleteInvalidParameter(DeviceObject, Irp);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(context->LowerDeviceObject, Irp);
}

NTSTATUS BusPassIoctlDown(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp)
{
    if (Context->LowerDeviceObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *CompleteIrp = 0;
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

NTSTATUS OnBusQueryInterface(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    // The framework passes the request down without setting its status.
    return STATUS_UNSUCCESSFUL;
}

// Gives back a relations list that an upper or lower driver left in the IRP,
// with the references it held.
static VOID FreeRelationsList(PDEVICE_RELATIONS Relations)
{
    for (ULONG index = 0; index < Relations->Count; ++index) {
        if (Relations->Objects[index] != NULL) {
            ObDereferenceObject(Relations->Objects[index]);
        }
    }
    ExFreePool(Relations);
}

// Lists every top-level function's child device, each referenced once, up to
// Capacity entries.
static VOID ListChildDevices(BusExtension *Bus, PDEVICE_RELATIONS Relations, ULONG Capacity)
{
    FunctionRecord *first = Bus->FunctionTree != NULL ? Bus->FunctionTree->FirstSubRecord : NULL;
    Relations->Count = 0;
    if (first == NULL) {
        return;
    }
    FunctionRecord *record = first;
    do {
        if (record->ChildDevice != NULL && Relations->Count < Capacity) {
            ObReferenceObjectByPointer(record->ChildDevice, 0, NULL, KernelMode);
            Relations->Objects[Relations->Count] = record->ChildDevice;
            ++Relations->Count;
        }
        record = record->NextSibling;
    } while (record != first);
}

static NTSTATUS PassRelationsDown(DeviceContext *Context, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Context->LowerDeviceObject, Irp);
}

NTSTATUS OnBusQueryDeviceRelations(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp)
{
    *CompleteIrp = 0;
    BusExtension *bus = (BusExtension *)Context->DriverRecord;
    if (bus == NULL || Stack->Parameters.QueryDeviceRelations.Type != BusRelations ||
        !NT_SUCCESS(bus->EnumerationStatus) || bus->TestModeSetting == 1) {
        return PassRelationsDown(Context, Irp);
    }
    // A bus device alone in its group makes the children still missing, not
    // only its first ones: a child that could not be made at an earlier
    // query (the creation of the others invalidated the relations) is made
    // now. The children that exist are reported whatever the creation
    // gives, or the manager would take them for gone.
    if (bus->InstancePolicySetting != 0 || BusIsAloneInGroup(bus)) {
        CreateChildPdos(bus);
    }
    ULONG capacity = (ULONG)bus->ChildCount + 1;
    if (bus->ChildCount <= 0) {
        return PassRelationsDown(Context, Irp);
    }
    SIZE_T size = FIELD_OFFSET(DEVICE_RELATIONS, Objects) + capacity * sizeof(PDEVICE_OBJECT);
    PDEVICE_RELATIONS relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(NonPagedPool, size, FRAMEWORK_POOL_TAG);
    if (relations == NULL) {
        Irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(relations, size);
    ListChildDevices(bus, relations, capacity);
    // The bus device is the lowest function driver of its stack and normally
    // finds no list; one that is there is replaced, not leaked.
    if (Irp->IoStatus.Information != 0) {
        FreeRelationsList((PDEVICE_RELATIONS)Irp->IoStatus.Information);
    }
    Irp->IoStatus.Information = (ULONG_PTR)relations;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassRelationsDown(Context, Irp);
}

// Host-controller and hub queries of device type FILE_DEVICE_USB: each goes
// down unchanged, as does every code the table lacks.
struct BusIoctlRow {
    ULONG IoControlCode;
    NTSTATUS (*Handler)(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp);
    ULONG_PTR Reserved;
};

static const BusIoctlRow BusIoctlTable[] = {
    {0x2203FC, BusPassIoctlDown, 0}, {0x220428, BusPassIoctlDown, 0}, {0x220400, BusPassIoctlDown, 0},
    {0x220404, BusPassIoctlDown, 0}, {0x220408, BusPassIoctlDown, 0}, {0x220424, BusPassIoctlDown, 0},
    {0x220430, BusPassIoctlDown, 0}, {0x220434, BusPassIoctlDown, 0}, {0x220408, BusPassIoctlDown, 0},
    {0x22040C, BusPassIoctlDown, 0}, {0x220410, BusPassIoctlDown, 0}, {0x220414, BusPassIoctlDown, 0},
    {0x220418, BusPassIoctlDown, 0}, {0x22041C, BusPassIoctlDown, 0}, {0x220420, BusPassIoctlDown, 0},
    {0, BusPassIoctlDown, 0},        {1, BusPassIoctlDown, 0},
};

#define BUS_IOCTL_ROW_COUNT (sizeof(BusIoctlTable) / sizeof(BusIoctlTable[0]))

NTSTATUS BusDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return CompleteInvalidParameter(DeviceObject, Irp);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    NTSTATUS (*handler)(DeviceContext *, PIRP, PIO_STACK_LOCATION, PUCHAR) = BusPassIoctlDown;
    for (ULONG row = 0; row < BUS_IOCTL_ROW_COUNT; ++row) {
        if ((BusIoctlTable[row].IoControlCode & ~IOCTL_ACCESS_BITS) == (code & ~IOCTL_ACCESS_BITS) &&
            BusIoctlTable[row].IoControlCode == code) {
            handler = BusIoctlTable[row].Handler;
            break;
        }
    }
    UCHAR complete = 1;
    NTSTATUS status = handler(context, Irp, stack, &complete);
    if (!complete) {
        return status;
    }
    return CompleteMarkedPending(Irp, status);
}
