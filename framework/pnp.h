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

// Selective-suspend stop reasons passed by the PnP handlers.
#define SELECTIVE_SUSPEND_STOP_FOR_STOP 0x100
#define SELECTIVE_SUSPEND_STOP_FOR_REMOVAL 0x200

// Moves the device's PnP state on, keeping the state it leaves as the
// previous one; RestorePnpState goes back to that previous state.
VOID SetPnpState(DeviceContext *Context, ULONG State);
VOID RestorePnpState(DeviceContext *Context);
