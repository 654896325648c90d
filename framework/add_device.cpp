// AddDevice: the driver's first device creates its DriverContext and swaps
// the driver object's table for the per-major thunks; every device gets its
// DeviceContext, parameters, history, timers and capabilities here.
#include "framework_internal.h"

// Builds a device in stages and undoes the finished stages when a later one fails.
// FrameworkAddDevice finds or creates the DriverContext, creates the device object and passes it
// to SetUpDevice, which loads parameters, prepares dispatch state, attaches to the stack and calls
// the personality's hook. Parameters must be loaded before anything reads them, and the lock,
// events and held list must exist before the attach. The device starts with every hold bit set,
// and the mask is replaced only once setup has succeeded.
#define MINIMUM_INTERRUPT_INTERVAL_LIMIT 32u
#define IDLE_INTERVAL_MIN_MS 1000u
#define IDLE_INTERVAL_MAX_MS 60000u
#define IDLE_INTERVAL_DEFAULT_MS 5000u
#define URB_TIMEOUT_LIMIT_MS 120000u

// Puts the driver object's table back and frees a DriverContext that has no
// device.
static VOID DiscardDriverContext(PDRIVER_OBJECT DriverObject, DriverContext *Driver)
{
    // With other devices still present this does nothing, so failure paths can call it without
    // checking whether the context is shared.
    if (Driver == NULL || Driver->DeviceCount != 0) {
        return;
    }
    // The saved entries live in the context, so the table has to be restored before the memory is
    // freed.
    for (ULONG major = 0; major < FRAMEWORK_MAJOR_COUNT; ++major) {
        DriverObject->MajorFunction[major] = Driver->SavedMajorFunction[major];
    }
    ExFreePoolWithTag(Driver, FRAMEWORK_POOL_TAG);
}

static NTSTATUS CreateDriverContext(const DriverPersonality *Personality, PDRIVER_OBJECT DriverObject,
                                    DriverContext **Created)
{
    *Created = NULL;
    DriverContext *driver = (DriverContext *)AllocateZeroedPool(sizeof(DriverContext), FRAMEWORK_POOL_TAG);
    if (driver == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    driver->DriverObject = DriverObject;
    driver->DeviceCount = 0;
    InitializeListHead(&driver->DeviceList);
    // Each original entry is saved before it is overwritten. A major without a thunk of its own
    // gets GenericDispatchThunk, so every slot covered by the loop ends up in the framework.
    for (ULONG major = 0; major < FRAMEWORK_MAJOR_COUNT; ++major) {
        driver->SavedMajorFunction[major] = DriverObject->MajorFunction[major];
        PDRIVER_DISPATCH thunk = DeviceDispatchThunks[major];
        DriverObject->MajorFunction[major] = thunk != NULL ? thunk : GenericDispatchThunk;
    }
    // These power routines are looked up at run time and a pointer may stay NULL; SetUpDevice
    // tests PoSetPowerState before calling it.
    TQWH_FindPoCallDriver(&driver->PoCallDriver);
    TQWH_FindPoStartNextPowerIrp(&driver->PoStartNextPowerIrp);
    TQWH_FindPoRequestPowerIrp(&driver->PoRequestPowerIrp);
    TQWH_FindPoSetPowerState(&driver->PoSetPowerState);
    LONG code = 0;
    NTSTATUS status = TQWH_QuerySystemVersion(&code);
    if (NT_SUCCESS(status)) {
        // The version is stored before the hook runs, so the personality can rely on it. A
        // personality without a hook counts as success.
        driver->OsVersion = code;
        status = Personality->DriverContextCreated != NULL ? Personality->DriverContextCreated(driver) : STATUS_SUCCESS;
    }
    // Anything but STATUS_SUCCESS is a refusal, even a success code: STATUS_PENDING from the hook
    // discards the context and is returned as STATUS_UNSUCCESSFUL.
    if (status != STATUS_SUCCESS) {
        DiscardDriverContext(DriverObject, driver);
        // A refusal must not reach the PnP manager as a success.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    *Created = driver;
    return STATUS_SUCCESS;
}

static ULONG ParameterValue(const DeviceContext *Context, DeviceParameterIndex Row)
{
    // Valid only after ReadDeviceParameters has succeeded, because Parameters is NULL until then.
    // The row is not range-checked.
    return Context->Parameters->Rows[Row].Value;
}

// Must run before the device is attached, since requests can arrive from then on and need the
// lock, the list and the hold state. QuietEvent starts signalled because nothing is in flight yet;
// DrainEvent starts unsignalled.
static VOID InitDispatchState(DeviceContext *Context)
{
    Context->InFlightCount = 0;
    Context->PendingPowerCount = 0;
    Context->PowerReferencesLent = 0;
    KeInitializeEvent(&Context->DrainEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Context->QuietEvent, NotificationEvent, TRUE);
    Context->HoldMask = HOLD_MASK_ALL;
    Context->IdleRequestIrp = NULL;
    Context->IdleRequestPending = 0;
    Context->IdleState = 0;
    Context->IoState = IO_STATE_HOLD;
    InitializeListHead(&Context->HeldIrps);
    KeInitializeSpinLock(&Context->Lock);
}

static VOID ConfigureSelectiveSuspend(DeviceContext *Context, OsVersionCode Code)
{
    // Cleared first so that both early returns leave selective suspend off. On those paths the
    // idle timer, events and lock stay uninitialised; a nonzero SelectiveSuspendConfigured is what
    // shows they exist.
    Context->SelectiveSuspendFlags = 0;
    Context->SelectiveSuspendConfigured = 0;
    if (Code < OS_VERSION_SELECTIVE_SUSPEND) {
        return;
    }
    Context->SelectiveSuspendConfigured = ParameterValue(Context, ParamEnableSelectiveSuspend);
    if (Context->SelectiveSuspendConfigured == 0) {
        return;
    }
    ULONG interval = ParameterValue(Context, ParamSSIdleDetectionInterval);
    // A value out of range is replaced by the default, not moved to the nearest limit: 500 and
    // 90000 both become 5000, while 1000 and 60000 are kept.
    if (interval > IDLE_INTERVAL_MAX_MS || interval < IDLE_INTERVAL_MIN_MS) {
        interval = IDLE_INTERVAL_DEFAULT_MS;
    }
    Context->IdleIntervalMs = interval;
    InitDpcDeferredTimer(&Context->IdleTimer, IdleTimerCallback, Context->DeviceObject);
    // These four events start signalled because no idle or resume work is outstanding, so a wait
    // on them returns at once.
    KeInitializeEvent(&Context->IdleWorkDone, NotificationEvent, TRUE);
    KeInitializeEvent(&Context->IdleRequestDone, NotificationEvent, TRUE);
    KeInitializeEvent(&Context->ResumeDone, NotificationEvent, TRUE);
    KeInitializeEvent(&Context->PowerUpDone, NotificationEvent, TRUE);
    KeInitializeSpinLock(&Context->IdleLock);
    Context->CanIdle = IsDeviceIdle;
    Context->IdleWorkRoutine = IdleWorkItem;
    Context->ResumeWorkRoutine = ResumeWorkItem;
}

static ULONG ReadTimeoutValue(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR Name)
{
    ULONG value = 0;
    // A value that cannot be read counts as 0, which the caller takes as no timeout. Larger values
    // are capped, so 300000 becomes 120000.
    if (!NT_SUCCESS(ReadDriverKeyDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Name, &value))) {
        return 0;
    }
    return value > URB_TIMEOUT_LIMIT_MS ? URB_TIMEOUT_LIMIT_MS : value;
}

// Everything AddDevice sets up once the device object exists; a failure
// here stops the device, deletes its names and destroys it.
static NTSTATUS SetUpDevice(DeviceContext *Context, const DriverPersonality *Personality,
                            PDEVICE_OBJECT PhysicalDeviceObject)
{
    PDEVICE_OBJECT device = Context->DeviceObject;
    DriverContext *driver = Context->Driver;
    OsVersionCode code = driver->OsVersion;

    Context->Personality = Personality;
    // Set to NULL before the first step that can fail, so an early return leaves no stale pointer
    // for the teardown.
    Context->Parameters = NULL;
    Context->History.Storage = NULL;
    KeInitializeMutex(&Context->PowerMutex, 0);
    Context->Disconnect = NULL;
    Context->DisconnectReported = 0;
    device->Flags |= DO_DIRECT_IO;
    // With DO_POWER_PAGABLE set, power IRPs arrive at PASSIVE_LEVEL.
    if (code != OS_VERSION_LEGACY) {
        device->Flags |= DO_POWER_PAGABLE;
    }
    Context->PhysicalDeviceObject = PhysicalDeviceObject;
    Context->PoolTag = FRAMEWORK_POOL_TAG;

    // Comes ahead of every ParameterValue call below, which read the table this allocates.
    NTSTATUS status =
        ReadDeviceParameters(&Context->Parameters, DeviceParameterTable, DeviceParameterRowCount, PhysicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = AllocRequestHistory(&Context->History);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    InitDeferredTimer(&Context->PresenceTimer, PresenceTimerCallback, Context);

    ULONG interval = ParameterValue(Context, ParamMinimumIntPipeInterval);
    // Only the upper end is limited: 40 becomes 32, while smaller values, 0 included, pass
    // unchanged.
    Context->MinimumInterruptInterval =
        interval > MINIMUM_INTERRUPT_INTERVAL_LIMIT ? MINIMUM_INTERRUPT_INTERVAL_LIMIT : interval;
    if (code >= OS_VERSION_REREADS_CR3329) {
        ULONG value = 0;
        // Read straight from the driver key and not from the parameter table. A failed read is no
        // error and leaves the field as it was.
        if (NT_SUCCESS(ReadDriverKeyDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"EnableCR3329", &value))) {
            Context->EnableCR3329 = value;
        }
    }
    Context->AllowRemoteWakeup = ParameterValue(Context, ParamAllowRemoteWakeup);
    ConfigureSelectiveSuspend(Context, code);

    Context->RemovableChildren = ParameterValue(Context, ParamRemovableChildren);
    Context->EnableCR3840 = ParameterValue(Context, ParamEnableCR3840);
    Context->EnableCR6394 = ParameterValue(Context, ParamEnableCR6394);
    // A nonzero setting that names no mode gets SS_FLAG_ON. Zero is left alone, so a disabled
    // feature, or one switched off for an older system, stays off.
    if (Context->SelectiveSuspendConfigured != 0 && (Context->SelectiveSuspendConfigured & SS_MODE_BITS) == 0) {
        Context->SelectiveSuspendConfigured |= SS_FLAG_ON;
    }

    InitDispatchState(Context);
    // Allocated during setup so that a shortage of memory fails AddDevice here. The held list is
    // already initialised, so the failure path can walk it.
    PWORK_QUEUE_ITEM drainItem = (PWORK_QUEUE_ITEM)AllocateZeroedPool(sizeof(WORK_QUEUE_ITEM), Context->PoolTag);
    if (drainItem == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ExInitializeWorkItem(drainItem, IoDrainWorker, Context);
    Context->DrainWorkItem = drainItem;
    Context->DrainQueuedCount = 0;

    // From here the device is part of the stack and can receive requests, so the dispatch state
    // above has to be complete.
    Context->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (Context->LowerDeviceObject == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    Context->CurrentSystemState = PowerSystemWorking;
    Context->PreviousSystemState = PowerSystemUnspecified;
    Context->IdleDeviceState = PowerDeviceUnspecified;
    // The device is taken to be fully powered at this point, and the power manager is told the
    // same where PoSetPowerState was found.
    Context->CurrentDeviceState = PowerDeviceD0;
    Context->AgreedDeviceState = PowerDeviceD0;
    if (driver->PoSetPowerState != NULL) {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD0;
        driver->PoSetPowerState(device, DevicePowerState, state);
    }

    status = QueryCapabilitiesAtAddDevice(Context, code);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    Context->EnableCUSBDTimeout = ReadTimeoutValue(PhysicalDeviceObject, L"EnableCUSBDTimeout");
    if (Context->EnableCUSBDTimeout != 0) {
        // Converts milliseconds to 100-nanosecond units: 5000 becomes 50,000,000. With a setting
        // of 0, UrbTimeout is not touched.
        Context->UrbTimeout = (LONGLONG)Context->EnableCUSBDTimeout * 10000;
    }
    Context->EnableCUSBDTimeoutDbg = ReadTimeoutValue(PhysicalDeviceObject, L"EnableCUSBDTimeoutDbg");

    // The hook runs last and sees a complete context, still with every hold bit set. If it fails,
    // the caller tears the whole device down.
    if (Personality->DeviceAdded != NULL) {
        status = Personality->DeviceAdded(device);
    }
    return status;
}

// Requests held in AddDevice's window would otherwise stay queued on a
// device that is deleted under them. Before the held list is set up nothing
// can have been held.
static VOID FailHeldIrps(PDEVICE_OBJECT DeviceObject, DeviceContext *Context)
{
    // The state changes before the release, so held requests are let go while the device rejects
    // and not while it still holds.
    Context->IoState = IO_STATE_REJECT;
    // An initialised list head points to itself even when empty, so a NULL Flink means
    // InitDispatchState never ran.
    if (Context->HeldIrps.Flink != NULL) {
        ReleaseHeldIrps(DeviceObject);
    }
}

NTSTATUS FrameworkAddDevice(const DriverPersonality *Personality, PDRIVER_OBJECT DriverObject,
                            PDEVICE_OBJECT PhysicalDeviceObject)
{
    DriverContext *driver = FindDriverContext(DriverObject);
    if (driver == NULL) {
        NTSTATUS status = CreateDriverContext(Personality, DriverObject, &driver);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = CreateFrameworkDevice(DriverObject, PhysicalDeviceObject, &device, driver, Personality);
    // Creation can fail with or without leaving a device object. Without one, a context made just
    // above has no owner and is discarded; one that serves other devices is kept.
    if (!NT_SUCCESS(status)) {
        if (device != NULL) {
            DestroyDevice(device);
        } else {
            DiscardDriverContext(DriverObject, driver);
        }
        return status;
    }
    if (PhysicalDeviceObject == NULL) {
        // Destruction leaves the links to the stop paths; a link the
        // framework made would outlive the device and block the next device
        // that gets the same instance number.
        if (Personality->CreateLink == NULL) {
            DeleteDeviceNames(GetDeviceContext(device));
        }
        DestroyDevice(device);
        // status still holds the successful creation result, so a call without a physical device
        // returns success although no device remains.
        return status;
    }

    DeviceContext *context = GetDeviceContext(device);
    status = SetUpDevice(context, Personality, PhysicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        // Held requests must be finished while the device object still exists; after that the
        // device is stopped, its names go, and the object is destroyed last.
        FailHeldIrps(device, context);
        StopFrameworkDeviceAndNames(device);
        DestroyDevice(device);
        return status;
    }

    // The I/O manager clears this flag only for devices created in DriverEntry, so AddDevice has
    // to do it, and only after setup is complete.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    // A nonzero override wins over the default mask. Nothing here changes IoState, which
    // InitDispatchState set to IO_STATE_HOLD.
    context->HoldMask = context->HoldMaskOverride != 0 ? context->HoldMaskOverride : HOLD_MASK_DEFAULT;
    return status;
}
