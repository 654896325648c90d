// Plug and Play for the framework's devices: the IRP_MJ_PNP handlers that
// drive the device's PnP state and request admission, the start and stop of
// its USB configuration, and the synchronous forwarding routines that the
// start and the capabilities queries use.
#pragma once

#include "kernel_api.h"
#include "framework.h"

// The IRP_MJ_PNP handlers for a personality's PNP slots: FrameworkPnp for
// every system but the legacy one, FrameworkPnpLegacy for OsVersionCode 1.
NTSTATUS FrameworkPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FrameworkPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Configures, binds and starts the device's USB function once; a failure
// leaves the device unconfigured.
NTSTATUS StartFrameworkDevice(PDEVICE_OBJECT DeviceObject);
// Stops a started device (device-stop hook, class destroy, binding detach)
// and unconfigures it on the USB device.
NTSTATUS StopFrameworkDevice(PDEVICE_OBJECT DeviceObject);

// Sends an IRP whose next stack location the caller has prepared and waits,
// at PASSIVE_LEVEL, until it comes back; returns its final status. The IRP
// belongs to the caller again afterwards.
NTSTATUS CallLowerAndWait(PDEVICE_OBJECT TargetDeviceObject, PIRP Irp);
// Copies the current stack location to the next one and calls
// CallLowerAndWait.
NTSTATUS ForwardIrpAndWait(PDEVICE_OBJECT TargetDeviceObject, PIRP Irp);
NTSTATUS SyncCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Completion routine of IRP_MN_QUERY_CAPABILITIES; Context is the device
// object.
NTSTATUS QueryCapabilitiesComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// The minor codes with which the legacy system sends its power requests
// through IRP_MJ_PNP.
#define IRP_MN_LEGACY_SET_POWER 0x17
#define IRP_MN_LEGACY_QUERY_POWER 0x18

// Moves the device's PnP state on, keeping the state it leaves as the
// previous one; RestorePnpState goes back to that previous state.
VOID SetPnpState(DeviceContext *Context, ULONG State);
VOID RestorePnpState(DeviceContext *Context);

// ---------------------------------------------------------------------------
// What FrameworkPnp and FrameworkPnpLegacy have in common; for the
// framework's PnP sources only.

typedef NTSTATUS (*PnpMinorRoutine)(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp,
                                    PIO_STACK_LOCATION Stack);

// One handler's routines: those of the state transitions, indexed by minor
// code from IRP_MN_START_DEVICE to IRP_MN_CANCEL_STOP_DEVICE, and one for
// every other minor code. The REMOVE_DEVICE routine gives back the handler's
// I/O reference itself: the device may be gone when it returns.
#define PNP_TRANSITION_MINOR_COUNT (IRP_MN_CANCEL_STOP_DEVICE + 1)
struct PnpHandlerTable {
    PnpMinorRoutine Transitions[PNP_TRANSITION_MINOR_COUNT];
    PnpMinorRoutine OtherMinor;
};

// The frame of both handlers: checks the IRP and holds the handler's I/O
// reference while the table's routine runs.
NTSTATUS RunPnpHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp, const PnpHandlerTable *Table);

// Completes the IRP with Status; Information stays as the lower stack or a
// hook left it (a relations list, for one).
NTSTATUS CompletePnpIrp(PIRP Irp, NTSTATUS Status);
// Passes the IRP down with a completion routine that gives back the I/O
// reference taken here.
NTSTATUS PassPnpIrpDownWithCompletion(DeviceContext *Context, PIRP Irp, PIO_COMPLETION_ROUTINE Routine,
                                      PVOID RoutineContext);
// Gives back the handler's own reference while it waits for the requests in
// progress, so that it does not keep the quiet event clear itself.
VOID WaitUntilQuiet(DeviceContext *Context);

// START_DEVICE: the lower stack first, then the framework device.
NTSTATUS StartLowerStackThenDevice(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp);
// The answers to QUERY_REMOVE and QUERY_STOP: the driver's hook, or the
// framework's default for an open or a closed device.
NTSTATUS DecideQueryRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context);
NTSTATUS DecideQueryStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context);
// The end of an accepted query: the requests in progress finish, then the
// driver learns the outcome.
VOID FinishAcceptedQuery(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, QueryOutcomeHook Outcome);
// CANCEL_REMOVE_DEVICE and CANCEL_STOP_DEVICE after an accepted query; both
// complete the IRP. A cancelled stop restarts the driver and replays the
// requests held since the query, in the order the caller asks for.
NTSTATUS CancelAcceptedRemove(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp);
NTSTATUS CancelAcceptedStop(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, BOOLEAN ReplayBeforeRestart);
// QUERY_DEVICE_RELATIONS through the driver's relations hook. FALSE when
// there is none: the caller passes the IRP down.
BOOLEAN AnswerDeviceRelations(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, NTSTATUS *Status);
