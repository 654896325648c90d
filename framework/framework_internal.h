// What the framework's own source files share and the drivers never call:
// the dispatch gates and thunks, held IRPs, I/O references, the power,
// selective-suspend and wait-wake entries of the gates and PnP handlers,
// and small helpers. The drivers see framework.h only.
#pragma once

#include "kernel_api.h"
#include "framework.h"
#include "pnp.h"
#include "usb_request_engine.h"
#include "power_policy.h"

// Zero-filled non-paged allocation: every framework allocation starts zeroed.
PVOID AllocateZeroedPool(SIZE_T Bytes, ULONG Tag);

// Characters before the terminating NUL.
SIZE_T WideStringLength(PCWSTR Text);

// Finders of the support driver, each returning the routine it found or null.
TQWH_IO_REGISTER_DEVICE_INTERFACE FindIoRegisterDeviceInterface(VOID);
TQWH_IO_SET_DEVICE_INTERFACE_STATE FindIoSetDeviceInterfaceState(VOID);

// Capabilities. PrepareCapabilitiesRecord zeroes a 64-byte record and fills
// in its size, version and unknown address and UI number.
// QueryCapabilitiesAtAddDevice queries the lower stack in the form the
// system uses and keeps the answer in the DeviceContext.
// DeriveIdleDeviceState gives the D-state selective suspend uses: each of S1
// to S3 whose device state is shallower than D3 replaces it, and an
// unspecified or D0 result becomes D2.
VOID PrepareCapabilitiesRecord(PDEVICE_CAPABILITIES Capabilities);
NTSTATUS QueryCapabilitiesAtAddDevice(DeviceContext *Context, OsVersionCode Code);
VOID DeriveIdleDeviceState(DeviceContext *Context, const DEVICE_CAPABILITIES *Capabilities);

// Completes an IRP with a status and no information.
NTSTATUS CompleteIrpWithStatus(PIRP Irp, NTSTATUS Status);
// The same for an IRP the device refuses before any handler sees it: a
// refused power IRP still lets the power manager send the next one.
NTSTATUS CompleteRefusedIrp(DeviceContext *Context, PIRP Irp, NTSTATUS Status);

// ---------------------------------------------------------------------------
// Per-device dispatch: the thunks installed in the driver object, the gates
// they lead to, the held-IRP queue and the I/O references.
extern const PDRIVER_DISPATCH DeviceDispatchThunks[FRAMEWORK_MAJOR_COUNT];
NTSTATUS GenericDispatchThunk(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS GateCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GatePower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GatePowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GatePnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GatePnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GateFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS HoldIrp(DeviceContext *Context, PIRP Irp, PDRIVER_DISPATCH Gate);
VOID ReleaseHeldIrps(PDEVICE_OBJECT DeviceObject);
VOID HeldIrpCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp);

LONG AcquireIoReference(DeviceContext *Context);
LONG ReleaseIoReference(DeviceContext *Context);
VOID WaitForIoDrain(DeviceContext *Context);
VOID IoDrainWorker(PVOID Context);

// ---------------------------------------------------------------------------
// Power, selective suspend and wait-wake, as the gates and PnP handlers see
// them.
// Whether a requested power change is agreed to.
NTSTATUS DecidePowerChange(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack);
// Gives back the power reference the POWER gate took for an IRP.
VOID ReleasePowerReference(DeviceContext *Context);

// Selective-suspend entries the gates, AddDevice and the PnP handlers call.
VOID StartIdleTimer(DeviceContext *Context);
VOID StopSelectiveSuspend(DeviceContext *Context, DriverContext *Driver, ULONG Bits);
VOID IdleTimerCallback(DeferredTimer *Timer, PVOID DeviceObject);
BOOLEAN IsDeviceIdle(DeviceContext *Context);
// Idle and resume work routines get their SelectiveSuspendWorkRecord; the
// framework frees it and signals the done event once the routine returns.
VOID IdleWorkItem(PVOID WorkRecord);
VOID ResumeWorkItem(PVOID WorkRecord);

// Wait-wake entries the PnP handlers call.
NTSTATUS ArmWaitWake(DeviceContext *Context);
VOID CancelWaitWake(DeviceContext *Context);
