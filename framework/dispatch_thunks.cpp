// The per-major thunks the driver object holds while the driver has
// devices: each finds the device's own DeviceDispatchTable and calls its
// entry, so framework devices and the bus driver's children, each with a
// table of its own, share one driver object.
#include "framework_internal.h"

// Routes each IRP from the shared driver object to the handler table of the device it was sent to,
// and supplies the common ways to finish or forward one. A stub per major passes its number to
// DispatchThroughTable, which checks the context and the remaining stack before it calls the table
// entry; GenericDispatchThunk takes the major from the IRP instead and makes no stack test.
// DefaultDispatch is where the gates turn when no handler may run, and it sends the IRP to the
// lower device. These paths complete the IRP or hand it on, so callers must not touch it
// afterwards.
NTSTATUS CompleteIrpWithStatus(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returned from the parameter, since the IRP may already be freed once IoCompleteRequest has
    // run.
    return Status;
}

static BOOLEAN IsPowerIrp(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_POWER;
}

NTSTATUS CompleteRefusedIrp(DeviceContext *Context, PIRP Irp, NTSTATUS Status)
{
    // The next power IRP is started first, while this one is still valid and its stack location is
    // still ours.
    if (IsPowerIrp(Irp)) {
        StartNextPowerIrp(Context, Irp);
    }
    return CompleteIrpWithStatus(Irp, Status);
}

// The IRP must still have the stack locations the lower device needs.
static NTSTATUS DispatchThroughTable(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Major)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return CompleteIrpWithStatus(Irp, STATUS_INVALID_PARAMETER);
    }
    PDEVICE_OBJECT lower = context->LowerDeviceObject;
    // CurrentLocation counts down towards 1, and a skipped IRP reaches the lower device at the
    // same number. With a lower StackSize of 3, a location of 3 is just enough and 2 is refused.
    if (lower != NULL && Irp->CurrentLocation < lower->StackSize) {
        return CompleteRefusedIrp(context, Irp, STATUS_INVALID_PARAMETER);
    }
    return context->Dispatch[Major](DeviceObject, Irp);
}

// A dispatch routine is not told its major, so each one gets a function of its own. The argument
// is pasted into the name as spelled: 0x0A gives DeviceDispatchThunk0x0A, which the array below
// must match.
#define DEFINE_DISPATCH_THUNK(major)                                                                                   \
    static NTSTATUS DeviceDispatchThunk##major(PDEVICE_OBJECT DeviceObject, PIRP Irp)                                  \
    {                                                                                                                  \
        return DispatchThroughTable(DeviceObject, Irp, major);                                                         \
    }

DEFINE_DISPATCH_THUNK(0x00)
DEFINE_DISPATCH_THUNK(0x01)
DEFINE_DISPATCH_THUNK(0x02)
DEFINE_DISPATCH_THUNK(0x03)
DEFINE_DISPATCH_THUNK(0x04)
DEFINE_DISPATCH_THUNK(0x05)
DEFINE_DISPATCH_THUNK(0x06)
DEFINE_DISPATCH_THUNK(0x07)
DEFINE_DISPATCH_THUNK(0x08)
DEFINE_DISPATCH_THUNK(0x09)
DEFINE_DISPATCH_THUNK(0x0A)
DEFINE_DISPATCH_THUNK(0x0B)
DEFINE_DISPATCH_THUNK(0x0C)
DEFINE_DISPATCH_THUNK(0x0D)
DEFINE_DISPATCH_THUNK(0x0E)
DEFINE_DISPATCH_THUNK(0x0F)
DEFINE_DISPATCH_THUNK(0x10)
DEFINE_DISPATCH_THUNK(0x11)
DEFINE_DISPATCH_THUNK(0x12)
DEFINE_DISPATCH_THUNK(0x13)
DEFINE_DISPATCH_THUNK(0x14)
DEFINE_DISPATCH_THUNK(0x15)
DEFINE_DISPATCH_THUNK(0x16)
DEFINE_DISPATCH_THUNK(0x17)
DEFINE_DISPATCH_THUNK(0x18)
DEFINE_DISPATCH_THUNK(0x19)
DEFINE_DISPATCH_THUNK(0x1A)
DEFINE_DISPATCH_THUNK(0x1B)

const PDRIVER_DISPATCH DeviceDispatchThunks[FRAMEWORK_MAJOR_COUNT] = {
    DeviceDispatchThunk0x00, DeviceDispatchThunk0x01, DeviceDispatchThunk0x02, DeviceDispatchThunk0x03,
    DeviceDispatchThunk0x04, DeviceDispatchThunk0x05, DeviceDispatchThunk0x06, DeviceDispatchThunk0x07,
    DeviceDispatchThunk0x08, DeviceDispatchThunk0x09, DeviceDispatchThunk0x0A, DeviceDispatchThunk0x0B,
    DeviceDispatchThunk0x0C, DeviceDispatchThunk0x0D, DeviceDispatchThunk0x0E, DeviceDispatchThunk0x0F,
    DeviceDispatchThunk0x10, DeviceDispatchThunk0x11, DeviceDispatchThunk0x12, DeviceDispatchThunk0x13,
    DeviceDispatchThunk0x14, DeviceDispatchThunk0x15, DeviceDispatchThunk0x16, DeviceDispatchThunk0x17,
    DeviceDispatchThunk0x18, DeviceDispatchThunk0x19, DeviceDispatchThunk0x1A, DeviceDispatchThunk0x1B,
};

NTSTATUS GenericDispatchThunk(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    ULONG major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    // The major comes from the IRP here, so it is bounded before it indexes the table.
    if (context == NULL || major >= FRAMEWORK_MAJOR_COUNT) {
        return CompleteIrpWithStatus(Irp, STATUS_INVALID_PARAMETER);
    }
    return context->Dispatch[major](DeviceObject, Irp);
}

NTSTATUS DefaultDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return CompleteIrpWithStatus(Irp, STATUS_INVALID_PARAMETER);
    }
    // LowerDeviceObject is null when the attach failed or DestroyDevice has already detached, and
    // then there is nowhere to forward to.
    if ((KeGetCurrentIrql() >= DISPATCH_LEVEL && context->CurrentDeviceState != PowerDeviceD0) ||
        context->LowerDeviceObject == NULL) {
        return CompleteRefusedIrp(context, Irp, STATUS_DEVICE_NOT_READY);
    }
    // A power IRP that meets no power handler (none installed, or the device
    // rejects requests) still goes down the way the power manager expects.
    if (IsPowerIrp(Irp)) {
        // Has to come before the skip, which gives up this driver's stack location.
        StartNextPowerIrp(context, Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return CallPowerDriver(context, Irp);
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(context->LowerDeviceObject, Irp);
}
