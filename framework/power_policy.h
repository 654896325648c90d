// The framework's power policy, shared by its power, wait-wake and
// selective-suspend files: the queued power steps, the routines that end a
// power IRP, and the completion routines the files hand to each other.
#pragma once

#include "kernel_api.h"
#include "framework.h"

// Phases of a queued power step.
#define POWER_PHASE_DOWN 1 // the IRP has not been passed down yet
#define POWER_PHASE_UP 2   // the lower drivers have completed it

typedef VOID (*PowerStepRoutine)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase);

// One queued power step. The work item keeps the driver loaded while the
// step is queued; the device object is referenced for the record's life.
struct PowerWorkRecord {
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;
    ULONG Phase;
    PowerStepRoutine Step;
    PIO_WORKITEM WorkItem;
};

// The woken and aggregated bits together (the flag word's bits are in
// framework.h).
#define SS_WOKEN_OR_AGGREGATED (SS_FLAG_WOKEN | SS_FLAG_AGGREGATED)

// History sites of the power paths.
enum PowerHistorySite {
    SitePowerFailed = 0x201,
    SitePowerPassedDown,
    SitePowerQueued,
    SitePowerDetour,
    SitePowerFinished,
    SiteDeviceIrpRequested,
    SiteDeviceIrpRequestedStatus,
    SiteEarlyResumeFailed,
    SiteWaitWakeRequested,
    SiteWaitWakeRequestedStatus,
    SiteWaitWakeCancelled,
    SiteWaitWakeEnded,
    SiteWakePowerUp,
    SitePowerUpDoneAfterStop,
    SiteIdleRequestSent,
    SiteIdleRequestFailed,
    SiteIdlePowerDown,
    SiteIdlePowerDownStatus,
    SiteIdlePowerUp,
    SiteIdlePowerUpDone,
    SiteIdleCallbackDone,
    SiteIdleCancel,
    SiteIdleStop,
    SiteIdleWakeCancel,
    SiteIdleRequestCompleted,
};

// A power IRP's type and state as the caller wrote them: read as plain
// numbers, since a value outside the enumerations is outside input.
ULONG PowerIrpType(const IO_STACK_LOCATION *Stack);
ULONG PowerIrpState(const IO_STACK_LOCATION *Stack);
ULONG WaitWakeIrpState(const IO_STACK_LOCATION *Stack);

// Power IRP plumbing (power_irps.cpp).
VOID StartNextPowerIrp(DeviceContext *Context, PIRP Irp);
NTSTATUS CallPowerDriver(DeviceContext *Context, PIRP Irp);
NTSTATUS FailPowerIrp(DeviceContext *Context, PIRP Irp, NTSTATUS Status);
// Passes the IRP down from a dispatch routine, with Completion (context the
// device object) or without one; returns STATUS_PENDING with a routine.
NTSTATUS PassPowerIrpDown(DeviceContext *Context, PIRP Irp, PIO_COMPLETION_ROUTINE Completion);
NTSTATUS QueuePowerWork(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase, PowerStepRoutine Step);
VOID FinishPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase, NTSTATUS Status);
// The capabilities' device state for a system state; D3 where they give
// none (no capabilities, or an unspecified entry).
DEVICE_POWER_STATE CapabilityDeviceState(const DeviceContext *Context, ULONG SystemState);
ULONG CapabilitySystemWake(const DeviceContext *Context);
ULONG CapabilityDeviceWake(const DeviceContext *Context);
// The personality's power-query hook, or the default answer.
NTSTATUS AskPowerQuery(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ULONG SystemState, ULONG DeviceState);
// Records an accepted D-state, telling the driver when it changed.
VOID AgreeDeviceState(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ULONG DeviceState);

// System power (power_system.cpp).
NTSTATUS SystemSetPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG SystemState);
NTSTATUS SystemQueryPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG SystemState);
VOID SystemSetPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase);
NTSTATUS SystemPowerIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS RequestDevicePowerIrp(PDEVICE_OBJECT DeviceObject, PIRP SystemIrp, ULONG SystemState);
VOID DevicePowerIrpComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                            PIO_STATUS_BLOCK IoStatus);
VOID EarlyResumePowerComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                              PIO_STATUS_BLOCK IoStatus);

// Device power (power_device.cpp).
NTSTATUS DeviceSetPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG DeviceState);
NTSTATUS DeviceQueryPower(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp, ULONG DeviceState);
NTSTATUS DevicePowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS QueryPowerUpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID DeviceSetPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase);
VOID DeviceQueryPowerWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase);
VOID DevicePowerIrpDoneWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase);
NTSTATUS DevicePowerDownComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID DevicePowerDownFailedWorker(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG Phase);
// Called with the DeviceContext spin lock held at Irql; returns with it released.
NTSTATUS DrainIoForPower(DeviceContext *Context, KIRQL Irql);

// Wait-wake (wait_wake.cpp).
NTSTATUS DispatchWaitWake(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, PIRP Irp);
NTSTATUS WaitWakeIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID WaitWakeCallback(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                      PIO_STATUS_BLOCK IoStatus);

// Selective suspend (selective_suspend*.cpp).
// Queues Routine at PASSIVE_LEVEL, counting it into InFlight and clearing
// Done while any is in flight; FALSE when nothing could be queued.
BOOLEAN QueueSuspendWork(DeviceContext *Context, PWORKER_THREAD_ROUTINE Routine, PKEVENT Done, LONG *InFlight);
VOID QueueResumeWork(DeviceContext *Context);
NTSTATUS IdleRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID IdlePowerUpComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus);
// Requests D0 for the policy's own purposes with an I/O reference held until
// Completion; MarkFlag sets the powering-up bit. FALSE when the request
// could not be made (all undone).
BOOLEAN RequestPolicyPowerUp(DeviceContext *Context, PREQUEST_POWER_COMPLETE Completion, BOOLEAN MarkFlag, ULONG Site);
// IoState for a device back in D0: reject after S3 when so configured.
VOID SetIoStateAfterResume(DeviceContext *Context);
VOID ResumeAfterPowerUp(PDEVICE_OBJECT DeviceObject, DeviceContext *Context);
VOID WakePowerUpComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus);
