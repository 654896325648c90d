// The USB request engine: every USB request a driver of the set sends to the
// device below goes through here. A caller's URB travels on a private IRP as
// IOCTL_INTERNAL_USB_SUBMIT_URB with an optional time-out, and its result
// reaches a callback, a wait block or the waiting caller. On top sit the
// synchronous TQUSB_ routines, stall recovery for tracked requests, and the
// hub port's status; and four small services of the same layer.
#pragma once

#include "kernel_api.h"

// The completion callback of SubmitUrbAsync and of the tracker. FromCompletion
// is 1 when it runs from the IRP's completion, 0 when the request failed
// before it was sent (and when the tracker delivers the result).
typedef VOID (*UsbRequestCallback)(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                                   UCHAR FromCompletion);

// The wait block of one synchronous request. Status and Information form an
// IO_STATUS_BLOCK.
struct UsbRequestWait {
    NTSTATUS Status; // STATUS_PENDING until the result arrives
    ULONG64 Information;
    KEVENT Event; // notification, initially not signalled
    PDEVICE_OBJECT DeviceObject;
};

// One request sent by SubmitUrbAsync. Freed, with its private IRP, when the
// reference count reaches 0.
struct UrbSubmitRecord {
    volatile LONG ReferenceCount; // 1 for the completion, +1 while the timer is armed
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    UsbRequestCallback Callback;
    PVOID Context;
    KTIMER Timer;
    KDPC TimeoutDpc; // UrbTimeoutDpc; its context is the private IRP
};

// Completion modes of a tracked request.
#define USB_TRACK_OWN_WAIT 0
#define USB_TRACK_CALLER_WAIT 1
#define USB_TRACK_CALLBACK 2

// One request sent with stall recovery.
struct UsbRequestTracker {
    ULONG Mode;
    PDEVICE_OBJECT DeviceObject;
    PURB Urb;
    UsbRequestCallback Callback; // mode 2
    PVOID WaitOrContext;         // the wait block (modes 0 and 1) or the callback's context (mode 2)
    UCHAR CallbackFlag;          // passed to the callback as its last argument (0)
    IO_STATUS_BLOCK IoStatus;    // the final status and information (modes 1 and 2)
    // The time-out the request went out with. A device without a URB
    // time-out of its own would let its stall recovery wait for ever; the
    // recovery then waits no longer than the request itself was allowed to.
    LONGLONG Timeout;
};

// SubmitUrbAsync's record for a submission asked for above PASSIVE_LEVEL.
struct DeferredSubmitRecord {
    WORK_QUEUE_ITEM WorkItem;    // parameter: the record itself
    PDEVICE_OBJECT DeviceObject; // referenced
    PURB Urb;
    UsbRequestCallback Callback;
    PVOID Context;
    LONGLONG Timeout; // 100 ns units
};

struct StallRecoveryWork {
    WORK_QUEUE_ITEM WorkItem; // parameter: the record itself
    PDEVICE_OBJECT DeviceObject;
    PUSBD_PIPE_INFORMATION Pipe; // null in every request the tracker makes
    UsbRequestTracker *Tracker;
};

// The work record of ForwardIrpWorker.
struct ForwardIrpRecord;
typedef VOID (*ForwardIrpRelease)(ForwardIrpRecord *Record);
struct ForwardIrpRecord {
    WORK_QUEUE_ITEM WorkItem; // parameter: the record itself
    PDEVICE_OBJECT DeviceObject;
    PIRP Irp;                  // its next stack location is prepared for the lower driver
    ForwardIrpRelease Release; // null: the worker frees the record
};

// The time-out of TQUSB_CallUSBD_UnStall_Async_Timed: 800 ms.
#define USB_TIMED_REQUEST_TIMEOUT 8000000LL
// The shortest time-out the engine arms: 50 ms.
#define USB_MINIMUM_REQUEST_TIMEOUT 500000LL
// What a wait asked for above PASSIVE_LEVEL returns (0xC0000025).
#define STATUS_WAIT_REFUSED_ABOVE_PASSIVE STATUS_NONCONTINUABLE_EXCEPTION

NTSTATUS SubmitUrbAsync(PDEVICE_OBJECT DeviceObject, PURB Urb, UsbRequestCallback Callback, PVOID Context,
                        LONGLONG Timeout);
VOID SubmitUrbWorker(PVOID Parameter);
NTSTATUS SubmitUrbComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID UrbTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

NTSTATUS TQUSB_CallUSBD(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS TQUSB_CallUSBD_UnStall(PDEVICE_OBJECT DeviceObject, PURB Urb);
NTSTATUS TQUSB_CallUSBD_UnStall_Async(PDEVICE_OBJECT DeviceObject, PURB Urb, UsbRequestWait *Wait);
NTSTATUS TQUSB_CallUSBD_UnStall_Async_Timed(PDEVICE_OBJECT DeviceObject, PURB Urb, UsbRequestCallback Callback,
                                            PVOID ContextOrWait);
NTSTATUS TQUSB_GetPortStatus(PDEVICE_OBJECT DeviceObject, PULONG PortStatus);

VOID CallUsbdComplete(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                      UCHAR FromCompletion);
VOID TrackedUrbComplete(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus,
                        UCHAR FromCompletion);
NTSTATUS FinishUsbRequest(UsbRequestTracker *Tracker);
VOID StallRecoveryWorker(PVOID Parameter);
NTSTATUS ClearHaltAndResetPipe(PDEVICE_OBJECT DeviceObject, PUSBD_PIPE_INFORMATION Pipe);

NTSTATUS WaitForUsbRequest(UsbRequestWait *Wait, PCSTR RoutineLabel);

// The private IRP of a request for the lower device, with its record: one
// more stack location than the lower device, the next one prepared as an
// internal device control. Null when either allocation fails.
PIRP BuildPrivateRequestIrp(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT LowerDeviceObject, ULONG IoControlCode,
                            PVOID Argument1, PIO_COMPLETION_ROUTINE CompletionRoutine, UrbSubmitRecord **Record);
// The completion of a private request: the timer, the result, the reference
// count. HoldsIoReference tells whether the request took an I/O reference.
NTSTATUS CompletePrivateRequest(UrbSubmitRecord *Record, PIRP Irp, BOOLEAN HoldsIoReference);

NTSTATUS SubmitPortStatusRequest(PDEVICE_OBJECT DeviceObject, PULONG PortStatus, UsbRequestWait *Wait);
NTSTATUS PortStatusComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// Initialises a wait block for a request of DeviceObject.
VOID InitializeUsbRequestWait(UsbRequestWait *Wait, PDEVICE_OBJECT DeviceObject);

// Serial-driver services of the same layer.
typedef UCHAR (*SpinLockedRoutine)(PVOID Argument);
NTSTATUS WaitAtPassiveLevel(PVOID Object, PLARGE_INTEGER Timeout, PCSTR RoutineLabel);
UCHAR CallUnderSpinLock(PKSPIN_LOCK SpinLock, SpinLockedRoutine Routine, PVOID Argument);
BOOLEAN CancelIrpLocked(PIRP Irp, PKIRQL SavedIrql);
VOID ForwardIrpWorker(PVOID Parameter);
