// The composite device's own selective suspend, decided by its children:
// the idle test that wants every started child's idle request held, the
// idle work that sends the bus device's idle request, the idle callback
// that suspends the children first and the bus device last, and the
// completion that brings the bus device back and hands the children their
// requests.
#include "bus.h"

VOID InstallBusIdleAggregation(DeviceContext *Context)
{
    if (Context->SelectiveSuspendConfigured == 0) {
        return;
    }
    Context->SelectiveSuspendConfigured |= SS_FLAG_AGGREGATED;
    Context->CanIdle = ChildrenIdleReady;
    Context->IdleWorkRoutine = BusIdleWorker;
}

VOID KeepIdleHoldOff(BusExtension *Bus)
{
    if (Bus->FirstStartPendingCount != 0 && Bus->IdleHoldOff != 0) {
        Bus->IdleHoldOff++;
    }
}

BOOLEAN ChildrenIdleReady(DeviceContext *Context)
{
    BusExtension *bus = (BusExtension *)Context->DriverRecord;
    if (bus == NULL) {
        return FALSE;
    }
    ULONG flags = Context->SelectiveSuspendFlags;
    LONG ready = bus->IdleReadyChildCount;
    BOOLEAN idle = flags != 0 && Context->OpenCount == 0 && ready != 0 &&
                   (bus->FirstStartPendingCount == 0 || bus->IdleHoldOff == 0) &&
                   ready == bus->ChildCount - bus->UnstartedChildCount && (flags & SS_IDLE_BUSY_BITS) == 0 &&
                   Context->CreateCount <= 1;
    if (bus->IdleHoldOff != 0) {
        bus->IdleHoldOff--;
    }
    if ((flags & SS_FLAG_TIMER_STARTED) != 0) {
        ClearSuspendFlags(Context, SS_FLAG_TIMER_STARTED);
    } else {
        Context->CreateCount = 0;
    }
    return idle;
}

NTSTATUS SubmitBusIdleRequest(DeviceContext *Context)
{
    NTSTATUS status = SubmitIdleRequest(Context, ParentIdleCompletion, ParentIdleCallback);
    if (status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED) {
        BusExtension *bus = (BusExtension *)Context->DriverRecord;
        bus->IdleState = BUS_IDLE_SURPRISE_REMOVED;
        CompleteChildIdleRequests(Context);
    }
    return status;
}

VOID BusIdleWorker(PVOID WorkRecord)
{
    SelectiveSuspendWorkRecord *record = (SelectiveSuspendWorkRecord *)WorkRecord;
    DeviceContext *context = GetDeviceContext(record->DeviceObject);
    BusExtension *bus = GetBusExtension(record->DeviceObject);
    if (context == NULL || bus == NULL) {
        return;
    }
    KeepIdleHoldOff(bus);
    if (context->CurrentDeviceState == PowerDeviceD0 && context->AgreedDeviceState == PowerDeviceD0 &&
        bus->HeldPowerIrpCount == 0 && ChildrenIdleReady(context)) {
        SubmitBusIdleRequest(context);
    }
}

VOID SettleBusIdleState(DeviceContext *Context)
{
    if (Context->CurrentDeviceState != PowerDeviceD0 || Context->IdleRequestPending != 0 ||
        Context->RequestedDeviceState != 0) {
        return;
    }
    InterlockedCompareExchange((volatile LONG *)&Context->IdleState, IDLE_STATE_NONE, IDLE_STATE_COMPLETED);
    InterlockedCompareExchange((volatile LONG *)&Context->IdleState, IDLE_STATE_NONE, IDLE_STATE_CANCELLING);
}

// The composite device stays in D0. The hub calls a request's callback
// once, so a request whose callback has run is cancelled for the next idle
// time to send a new one; the cancel also tells a stop waiting for the bus
// device that it is back.
static VOID AbandonBusSuspend(DeviceContext *Context)
{
    InterlockedCompareExchange((volatile LONG *)&Context->RequestedDeviceState, 0, (LONG)Context->IdleDeviceState);
    LogStateEvent(&Context->History, 0, NULL, Context->IdleState, SiteParentIdleAborted);
    CancelIdleAndPowerUp(Context);
    SettleBusIdleState(Context);
}

// Calls one child's idle callback, if it has one held; FALSE when it had
// none.
static BOOLEAN SuspendChild(BusExtension *Bus, FunctionRecord *Record)
{
    PDEVICE_OBJECT childDevice = Record->ChildDevice;
    if (childDevice == NULL) {
        return FALSE;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Record->IdleLock, &irql);
    PUSB_IDLE_CALLBACK_INFO info = (PUSB_IDLE_CALLBACK_INFO)Record->IdleCallbackInfo;
    if (info == NULL || info->IdleCallback == NULL || info->IdleContext == NULL) {
        KeReleaseSpinLock(&Record->IdleLock, irql);
        return FALSE;
    }
    USB_IDLE_CALLBACK callback = info->IdleCallback;
    PVOID callbackContext = info->IdleContext;
    Record->IdleRequestState = CHILD_IDLE_CALLBACK_CALLED;
    Record->IdleCallbackInfo = NULL;
    KeReleaseSpinLock(&Record->IdleLock, irql);
    // The child's driver powers its child down and returns when done.
    callback(callbackContext);
    ChildPdoExtension *child = (ChildPdoExtension *)childDevice->DeviceExtension;
    if (child->Context.CurrentDeviceState != child->Context.IdleDeviceState) {
        InterlockedIncrement(&Bus->NotSuspendedChildCount);
        Record->IdleRequestState = CHILD_IDLE_NOT_SUSPENDED;
    }
    return TRUE;
}

VOID ParentIdleCallback(PVOID Context)
{
    DeviceContext *context = (DeviceContext *)Context;
    BusExtension *bus = (BusExtension *)context->DriverRecord;
    if (bus == NULL || context->IdleRequestIrp == NULL || context->IdleCallbackInfo == NULL) {
        return;
    }
    if (!EnterIdlePowerDown(context)) {
        // Cancelled before the hub asked: the cancel brings it back.
        LogStateEvent(&context->History, 0, NULL, context->IdleState, SiteParentIdleAborted);
        return;
    }
    LogStateEvent(&context->History, 0, NULL, 0, SiteParentIdleCallback);

    ULONG called = 0;
    bus->NotSuspendedChildCount = 0;
    FunctionRecord *first = bus->FunctionTree != NULL ? bus->FunctionTree->FirstSubRecord : NULL;
    FunctionRecord *record = first;
    while (record != NULL && context->IdleState == IDLE_STATE_POWERING_DOWN) {
        if (SuspendChild(bus, record)) {
            ++called;
        }
        record = record->NextSibling;
        if (record == first) {
            break;
        }
    }

    if (context->IdleState != IDLE_STATE_POWERING_DOWN) {
        // A child or a request woke the composite device meanwhile.
        CompleteChildIdleRequests(context);
        AbandonBusSuspend(context);
        return;
    }
    if (called == 0) {
        InterlockedCompareExchange((volatile LONG *)&context->RequestedDeviceState, 0, (LONG)context->IdleDeviceState);
        InterlockedCompareExchange((volatile LONG *)&context->IdleState, IDLE_STATE_NONE, IDLE_STATE_POWERING_DOWN);
        LogStateEvent(&context->History, 0, NULL, 0, SiteParentIdleAborted);
        return;
    }
    if (bus->NotSuspendedChildCount != 0) {
        AbandonBusSuspend(context);
        CompleteChildIdleRequests(context);
        bus->NotSuspendedChildCount = 0;
        return;
    }
    // A child armed for wake is woken through the bus device's own
    // wait-wake, which must be out before the composite device goes down.
    ArmBusWaitWakeForSuspend(context);
    if (context->PnpState == PNP_STATE_STARTED && context->IdleState == IDLE_STATE_POWERING_DOWN) {
        PowerDownForIdle(context);
        if (context->IdleState == IDLE_STATE_SUSPENDED) {
            LogStateEvent(&context->History, 0, NULL, 0, SiteParentIdleSuspended);
            return;
        }
    }
    CompleteChildIdleRequests(context);
    AbandonBusSuspend(context);
}

NTSTATUS ParentIdleCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    DeviceContext *context = (DeviceContext *)Context;
    BusExtension *bus = (BusExtension *)context->DriverRecord;
    NTSTATUS status = Irp->IoStatus.Status;
    NoteIdleRequestCompleted(context, status);
    ULONG requested = context->RequestedDeviceState;
    if (!IsHubRefusal(status) && context->AgreedDeviceState <= context->IdleDeviceState &&
        context->CurrentDeviceState <= context->IdleDeviceState && context->CurrentDeviceState != PowerDeviceD0 &&
        requested != PowerDeviceD0 &&
        (ULONG)InterlockedCompareExchange((LONG volatile *)&context->RequestedDeviceState, PowerDeviceD0,
                                          (LONG)requested) == requested) {
        // The requested state is the token, as for the framework's own
        // power-up; ParentD0Complete also lets the held child D0s go.
        RequestPolicyPowerUp(context, ParentD0Complete, TRUE, SiteParentD0Requested);
    }
    // A cancelled request leaves the children held for the next one; a bus
    // device woken by its wait-wake hands them back as it powers up.
    if (bus != NULL && context->WaitWakeWoken == 0 && status != STATUS_CANCELLED) {
        KIRQL irql;
        KeAcquireSpinLock(&context->IdleLock, &irql);
        bus->IdleStatus = status;
        KeReleaseSpinLock(&context->IdleLock, irql);
        CompleteChildIdleRequests(context);
        KeAcquireSpinLock(&context->IdleLock, &irql);
        bus->IdleStatus = STATUS_SUCCESS;
        KeReleaseSpinLock(&context->IdleLock, irql);
    }
    ReleaseIdleRequest(context, Irp);
    RestartIdleTimerAfterRequest(context, status);
    // Without a power-up to finish it, the idle state would stay completed
    // and the idle timer would never send another request.
    SettleBusIdleState(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

BOOLEAN WakeBusForChildPnp(BusExtension *Bus, UCHAR MinorFunction, PUCHAR Woke)
{
    *Woke = 0;
    DeviceContext *context = Bus->BusContext;
    if (!BusSelectiveSuspendActive(Bus) || MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS ||
        context->IdleState == IDLE_STATE_NONE ||
        (context->CurrentDeviceState != context->IdleDeviceState &&
         context->AgreedDeviceState != context->IdleDeviceState)) {
        return FALSE;
    }
    WakeForRequest(Bus->BusFdo, context, context->Driver, Woke);
    FinishPendingResume(Bus->BusFdo, context);
    ClearWakeFlag(context, context->Driver, *Woke);
    return TRUE;
}

VOID RestartBusIdleAfterChildPnp(BusExtension *Bus, UCHAR Woke)
{
    RestartIdleDetection(Bus->BusContext, Bus->BusContext->Driver, Woke);
}
