// The count of requests and operations in flight on a device, with the quiet
// event (at most one left) and the removal drain (none left).
#include "framework_internal.h"

LONG AcquireIoReference(DeviceContext *Context)
{
    if (Context->InFlightCount < 0) {
        return Context->InFlightCount;
    }
    LONG count = InterlockedIncrement(&Context->InFlightCount);
    if (count == 2) {
        KeClearEvent(&Context->QuietEvent);
    }
    return count;
}

// The drain work item is queued when a removal's count reaches zero and it
// is not queued already; a release that finds it queued or running counts
// itself in, and the running worker checks once more for it.
static VOID QueueDrainWork(DeviceContext *Context)
{
    if (InterlockedIncrement(&Context->DrainQueuedCount) != 1) {
        return;
    }
    PWORK_QUEUE_ITEM item = Context->DrainWorkItem;
    if (item != NULL) {
        ExQueueWorkItem(item, DelayedWorkQueue);
    } else {
        InterlockedDecrement(&Context->DrainQueuedCount);
    }
}

LONG ReleaseIoReference(DeviceContext *Context)
{
    if (Context->InFlightCount <= 0) {
        return Context->InFlightCount;
    }
    LONG count = InterlockedDecrement(&Context->InFlightCount);
    if (count == 1) {
        KeSetEvent(&Context->QuietEvent, IO_NO_INCREMENT, FALSE);
    }
    if (count <= 0 && Context->PnpState == PNP_STATE_REMOVING && Context->DrainWorkItem != NULL) {
        QueueDrainWork(Context);
    }
    return count;
}

VOID IoDrainWorker(PVOID Parameter)
{
    DeviceContext *context = (DeviceContext *)Parameter;
    // The final decrement is the worker's last touch of the device: the
    // drain frees the work item only once the count of queued runs is zero.
    do {
        if (context->PoolTag != 0 && context->PnpState == PNP_STATE_REMOVING && context->InFlightCount <= 0) {
            KeSetEvent(&context->DrainEvent, IO_NO_INCREMENT, FALSE);
        }
    } while (InterlockedDecrement(&context->DrainQueuedCount) > 0);
}

VOID WaitForIoDrain(DeviceContext *Context)
{
    KeClearEvent(&Context->DrainEvent);
    while (Context->InFlightCount > 0) {
        KeWaitForSingleObject(&Context->DrainEvent, Executive, KernelMode, FALSE, NULL);
        KeClearEvent(&Context->DrainEvent);
    }
    PWORK_QUEUE_ITEM item =
        (PWORK_QUEUE_ITEM)InterlockedExchangePointer((PVOID volatile *)&Context->DrainWorkItem, NULL);
    while (Context->DrainQueuedCount != 0) {
        LARGE_INTEGER oneMillisecond;
        oneMillisecond.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &oneMillisecond);
    }
    if (item != NULL) {
        ExFreePoolWithTag(item, Context->PoolTag);
    }
}
