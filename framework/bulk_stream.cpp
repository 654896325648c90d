// The tear-down of a bulk-stream object: stop it taking work, abort its pipe
// while requests are in flight, wait for the stream to end and free it.
#include "framework_internal.h"

namespace {

#define ABORT_URB_LENGTH 40
#define ABORT_URB_LENGTH_LEGACY 32
#define ABORT_BUSY_RETRY_MS 200
// A lower driver that stays busy this long will not take the abort.
#define ABORT_BUSY_RETRIES 25

NTSTATUS BulkStreamAbortComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    BulkStream *stream = (BulkStream *)Context;
    KeSetEvent(&stream->AbortDone, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendAbortPipe(DeviceContext *Context, BulkStream *Stream)
{
    PDEVICE_OBJECT lower = Context->LowerDeviceObject;
    if (Stream->Irp == NULL || Stream->Urb == NULL || Stream->Pipe == NULL || lower == NULL ||
        Stream->Irp->StackCount < lower->StackSize + 1) {
        return STATUS_INVALID_PARAMETER;
    }
    KeInitializeEvent(&Stream->AbortDone, NotificationEvent, FALSE);
    IoReuseIrp(Stream->Irp, STATUS_SUCCESS);
    RtlZeroMemory(Stream->Urb, sizeof(struct _URB_PIPE_REQUEST));
    Stream->Urb->UrbHeader.Length =
        (USHORT)(Context->Driver->OsVersion == OS_VERSION_LEGACY ? ABORT_URB_LENGTH_LEGACY : ABORT_URB_LENGTH);
    Stream->Urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    Stream->Urb->UrbPipeRequest.PipeHandle = Stream->Pipe->PipeHandle;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Stream->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Stream->Urb;
    IoSetCompletionRoutine(Stream->Irp, BulkStreamAbortComplete, Stream, TRUE, TRUE, TRUE);
    IoCallDriver(lower, Stream->Irp);
    KeWaitForSingleObject(&Stream->AbortDone, Executive, KernelMode, FALSE, NULL);
    return Stream->Irp->IoStatus.Status;
}

VOID FreeBulkStream(BulkStream *Stream)
{
    if (Stream->BufferRecords != NULL) {
        for (ULONG i = 0; i < Stream->BufferCount; ++i) {
            for (ULONG j = 0; j < 3; ++j) {
                if (Stream->BufferRecords[i].Buffers[j] != NULL) {
                    ExFreePoolWithTag(Stream->BufferRecords[i].Buffers[j], FRAMEWORK_POOL_TAG);
                }
            }
        }
        ExFreePoolWithTag(Stream->BufferRecords, FRAMEWORK_POOL_TAG);
    }
    for (ULONG i = 0; i < 2; ++i) {
        if (Stream->ExtraBuffers[i] != NULL) {
            ExFreePoolWithTag(Stream->ExtraBuffers[i], FRAMEWORK_POOL_TAG);
        }
    }
    if (Stream->Urb != NULL) {
        ExFreePoolWithTag(Stream->Urb, FRAMEWORK_POOL_TAG);
    }
    if (Stream->Irp != NULL) {
        IoFreeIrp(Stream->Irp);
    }
    if (Stream->Pipe != NULL) {
        Stream->Pipe->Busy = 0;
    }
    ExFreePoolWithTag(Stream, FRAMEWORK_POOL_TAG);
}

} // namespace

NTSTATUS AbortBulkStream(PDEVICE_OBJECT DeviceObject, BulkStream *Stream)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (Stream == NULL || Stream->Owner != DeviceObject || context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    Stream->Accepting = 0;
    // Only requests in flight need the abort; the quiet event is read, not
    // reset, so that the wait below finds it signalled when none are.
    if (Stream->Running && KeReadStateEvent(&Stream->Quiet) == 0) {
        NTSTATUS status = SendAbortPipe(context, Stream);
        for (ULONG retry = 0; status == STATUS_DEVICE_BUSY; ++retry) {
            if (retry == ABORT_BUSY_RETRIES) {
                // The requests are still in flight: freeing the stream now
                // would free what they use. It stays with its owner.
                return STATUS_DEVICE_BUSY;
            }
            LARGE_INTEGER delay;
            delay.QuadPart = -(LONGLONG)ABORT_BUSY_RETRY_MS * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            status = SendAbortPipe(context, Stream);
        }
    }
    KeWaitForSingleObject(&Stream->Quiet, Executive, KernelMode, FALSE, NULL);
    KeWaitForSingleObject(&Stream->Ended, Executive, KernelMode, FALSE, NULL);
    FreeBulkStream(Stream);
    return STATUS_SUCCESS;
}
