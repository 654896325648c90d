// What only the serial driver's own files share: small helpers over the
// PortContext and the DeviceContext that several concerns use.
#pragma once

#include "serial.h"

// The OsVersionCode range of the systems on which the port registers COM
// names and runs the modem-status poller.
#define OS_VERSION_NT_FIRST 4
#define OS_VERSION_NT_LAST 12
// The first OsVersionCode on which a failed request of a disconnected port
// waits for the surprise removal.
#define OS_VERSION_WAITS_FOR_OFFLINE 3

// The u32 that IOCTL_PORT_WAIT_REMOVAL returns at removal.
#define PORT_REMOVED_VALUE 1u

inline OsVersionCode PortOsVersion(const DeviceContext *Context)
{
    return Context->Driver != NULL ? Context->Driver->OsVersion : 0;
}

inline BOOLEAN IsNtFamily(OsVersionCode Code)
{
    return Code >= OS_VERSION_NT_FIRST && Code <= OS_VERSION_NT_LAST;
}

inline ULONG PortParameter(const PortContext *Port, PortParameterIndex Row)
{
    return Port->Parameters->Rows[Row].Value;
}

inline PVOID AllocatePortPool(SIZE_T Bytes, ULONG Tag)
{
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, Bytes, Tag);
    if (memory != NULL) {
        RtlZeroMemory(memory, Bytes);
    }
    return memory;
}

// The bytes waiting in the ring; the caller holds the port lock.
inline ULONG RingFill(const PortContext *Port)
{
    const ReceiveRing *ring = Port->Ring;
    if (ring->WritePointer >= ring->ReadPointer) {
        return (ULONG)(ring->WritePointer - ring->ReadPointer);
    }
    return Port->RingSize - (ULONG)(ring->ReadPointer - ring->WritePointer);
}

// The stack location's buffer lengths of a METHOD_BUFFERED request.
inline ULONG InputLengthOf(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
}

inline ULONG OutputLengthOf(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

inline ULONG IoctlCodeOf(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
}

inline VOID CompleteWithStatus(PIRP Irp, NTSTATUS Status, CCHAR Boost)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, Boost);
}

// A transmit transfer that ended halted or stalled gets its pipe reset.
#define USBD_STATUS_CODE_MASK 0x0FFFFFFFu
inline BOOLEAN TransmitPipeNeedsReset(USBD_STATUS Status)
{
    return USBD_HALTED(Status) ||
           ((ULONG)Status & USBD_STATUS_CODE_MASK) == ((ULONG)USBD_STATUS_STALL_PID & USBD_STATUS_CODE_MASK);
}

inline ULONG WriteLengthOf(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
}

inline BOOLEAN IsWriteIrp(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->MajorFunction == IRP_MJ_WRITE;
}

// Hands an IRP whose next stack location is prepared to ForwardIrpWorker on
// the critical work queue, for requests that must not go down at
// DISPATCH_LEVEL; FALSE when its work record cannot be had.
inline BOOLEAN QueueForwardIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ForwardIrpRecord *record = (ForwardIrpRecord *)AllocatePortPool(sizeof(ForwardIrpRecord), SERIAL_POOL_TAG);
    if (record == NULL) {
        return FALSE;
    }
    record->DeviceObject = DeviceObject;
    record->Irp = Irp;
    record->Release = NULL;
    ExInitializeWorkItem(&record->WorkItem, ForwardIrpWorker, record);
    ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
    return TRUE;
}

// Makes a driver-owned IRP (initialised for the lower stack size plus one)
// carry Urb to the lower driver: its first location is the port's, the next
// one submits the URB, and Completion runs on success, error and cancel.
inline VOID PrepareSubmitUrbIrp(PIRP Irp, PDEVICE_OBJECT DeviceObject, PURB Urb, PIO_COMPLETION_ROUTINE Completion,
                                PVOID Context)
{
    IoSetNextIrpStackLocation(Irp);
    IoGetCurrentIrpStackLocation(Irp)->DeviceObject = DeviceObject;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Completion, Context, TRUE, TRUE, TRUE);
}
