// The dispatch gates: per major, whether a request runs now, is held until
// the device accepts requests, or goes straight down. Each gate holds an I/O
// reference while the personality's handler runs.
#include "framework_internal.h"

// IRP_MJ_CLEANUP whose first parameter word carries this value marks shutdown.
#define CLEANUP_SHUTDOWN_MARKER 6

// History sites of the power gate.
enum PowerGateSite {
    SiteNoPowerHandler = 0x101,
    SitePowerNotStartedDown = 0x102,
    SitePowerNotStartedSent = 0x103,
    SitePowerHeld = 0x104,
    SitePowerHandled = 0x105,
};

// Steps common to every gate: a framework device, and nothing at
// DISPATCH_LEVEL while the device is powered down. Null: the IRP is done.
static DeviceContext *EnterGate(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS *Status)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        *Status = CompleteIrpWithStatus(Irp, STATUS_INVALID_PARAMETER);
        return NULL;
    }
    // The refusal goes through CompleteRefusedIrp because GatePower comes this way too, and a
    // power IRP must let the next one start before it is completed.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && context->CurrentDeviceState != PowerDeviceD0) {
        *Status = CompleteRefusedIrp(context, Irp, STATUS_DEVICE_NOT_READY);
        return NULL;
    }
    return context;
}

// Holds a request only when IoState is IO_STATE_HOLD and the bit of its major is set in HoldMask:
// a write (major 4) needs bit 0x10. With ResumeExempts a pending resume lets the request through;
// the plain gate passes FALSE, as it never finishes a resume, and keeps holding.
static BOOLEAN MustHold(const DeviceContext *Context, UCHAR Major, BOOLEAN ResumeExempts)
{
    if (Context->IoState != IO_STATE_HOLD || (Context->HoldMask & (1u << Major)) == 0) {
        return FALSE;
    }
    return !(ResumeExempts && Context->ResumePending);
}

static UCHAR CurrentMajor(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
}

// Options of the full gate.
#define GATE_NO_REJECT_TEST 0x1u
#define GATE_SKIP_WAKE 0x2u
// Keeps the device object from being freed under the gate when the handler ends up deleting the
// device.
#define GATE_REFERENCE_DEVICE 0x4u

// The full gate, with the selective-suspend calls around the handler.
static NTSTATUS FullGate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDRIVER_DISPATCH Handler, PDRIVER_DISPATCH Gate,
                         ULONG Options, DeviceContext *Context)
{
    // A missing handler or a rejecting device does not fail the request here: DefaultDispatch
    // tries to pass it to the lower device. Close and cleanup set GATE_NO_REJECT_TEST, so they
    // still reach their handler in that state.
    if (Context->Personality == NULL || Handler == NULL ||
        ((Options & GATE_NO_REJECT_TEST) == 0 && Context->IoState == IO_STATE_REJECT)) {
        return DefaultDispatch(DeviceObject, Irp);
    }
    DriverContext *driver = Context->Driver;
    UCHAR woke = 0;
    if ((Options & GATE_SKIP_WAKE) == 0) {
        WakeForRequest(DeviceObject, Context, driver, &woke);
    }
    if ((Options & GATE_REFERENCE_DEVICE) != 0) {
        ObReferenceObject(DeviceObject);
    }
    AcquireIoReference(Context);
    NTSTATUS status;
    if (MustHold(Context, CurrentMajor(Irp), TRUE)) {
        // Gate is the routine a replay enters, so the tests above are made again against the state
        // of that moment. The reference is still released below, since the replay takes its own.
        status = HoldIrp(Context, Irp, Gate);
    } else {
        FinishPendingResume(DeviceObject, Context);
        ClearWakeFlag(Context, driver, woke);
        // The handler may complete the IRP, so nothing after this line reads Irp.
        status = Handler(DeviceObject, Irp);
    }
    ReleaseIoReference(Context);
    RestartIdleDetection(Context, driver, woke);
    if ((Options & GATE_REFERENCE_DEVICE) != 0) {
        ObDereferenceObject(DeviceObject);
    }
    return status;
}

// The plain gate: no selective-suspend calls.
static NTSTATUS PlainGate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDRIVER_DISPATCH Handler, PDRIVER_DISPATCH Gate,
                          BOOLEAN RejectTest, DeviceContext *Context)
{
    if (Context->Personality == NULL || Handler == NULL || (RejectTest && Context->IoState == IO_STATE_REJECT)) {
        return DefaultDispatch(DeviceObject, Irp);
    }
    AcquireIoReference(Context);
    NTSTATUS status;
    if (MustHold(Context, CurrentMajor(Irp), FALSE)) {
        status = HoldIrp(Context, Irp, Gate);
    } else {
        status = Handler(DeviceObject, Irp);
    }
    ReleaseIoReference(Context);
    return status;
}

// Fetches the handler pointer at a byte offset in the personality. Null stands for both no
// personality and an empty slot. The offset is not type-checked, so it must be that of a
// PDRIVER_DISPATCH member.
static PDRIVER_DISPATCH PersonalityHandler(const DeviceContext *Context, SIZE_T SlotOffset)
{
    if (Context->Personality == NULL) {
        return NULL;
    }
    return *(const PDRIVER_DISPATCH *)((const UCHAR *)Context->Personality + SlotOffset);
}

#define HANDLER_SLOT(slot) FIELD_OFFSET(DriverPersonality, slot)

// Gate must be the calling routine itself: HoldIrp gets it as the way back in, so another routine
// here would replay a held IRP through the wrong slot and options.
static NTSTATUS RunFullGate(PDEVICE_OBJECT DeviceObject, PIRP Irp, SIZE_T Slot, PDRIVER_DISPATCH Gate, ULONG Options)
{
    NTSTATUS status;
    DeviceContext *context = EnterGate(DeviceObject, Irp, &status);
    if (context == NULL) {
        return status;
    }
    return FullGate(DeviceObject, Irp, PersonalityHandler(context, Slot), Gate, Options, context);
}

static NTSTATUS RunPlainGate(PDEVICE_OBJECT DeviceObject, PIRP Irp, SIZE_T Slot, PDRIVER_DISPATCH Gate)
{
    NTSTATUS status;
    DeviceContext *context = EnterGate(DeviceObject, Irp, &status);
    if (context == NULL) {
        return status;
    }
    return PlainGate(DeviceObject, Irp, PersonalityHandler(context, Slot), Gate, TRUE, context);
}

NTSTATUS GateRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunFullGate(DeviceObject, Irp, HANDLER_SLOT(Read), GateRead, 0);
}

NTSTATUS GateWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunFullGate(DeviceObject, Irp, HANDLER_SLOT(Write), GateWrite, 0);
}

NTSTATUS GateSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunFullGate(DeviceObject, Irp, HANDLER_SLOT(SystemControl), GateSystemControl, 0);
}

NTSTATUS GateFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunFullGate(DeviceObject, Irp, HANDLER_SLOT(FlushBuffers), GateFlushBuffers, 0);
}

// A handle has to be closable while the device rejects requests, so the reject test is off. The
// last close may carry out a destruction that DestroyDevice put off while OpenCount was not zero,
// and the device reference keeps the object there for the steps after the handler.
NTSTATUS GateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunFullGate(DeviceObject, Irp, HANDLER_SLOT(Close), GateClose, GATE_NO_REJECT_TEST | GATE_REFERENCE_DEVICE);
}

NTSTATUS GateCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;
    DeviceContext *context = EnterGate(DeviceObject, Irp, &status);
    if (context == NULL) {
        return status;
    }
    ULONG64 marker = 0;
    RtlCopyMemory(&marker, &IoGetCurrentIrpStackLocation(Irp)->Parameters, sizeof(marker));
    // The state stays set after this request: the test below reads the field, not the marker, so
    // later cleanups skip the wake as well while it says shutdown.
    if (marker == CLEANUP_SHUTDOWN_MARKER) {
        context->CurrentSystemState = SYSTEM_STATE_SHUTDOWN;
    }
    ULONG options = GATE_NO_REJECT_TEST;
    if (context->CurrentSystemState == SYSTEM_STATE_SHUTDOWN) {
        options |= GATE_SKIP_WAKE;
    }
    PDRIVER_DISPATCH handler = PersonalityHandler(context, HANDLER_SLOT(Cleanup));
    return FullGate(DeviceObject, Irp, handler, GateCleanup, options, context);
}

NTSTATUS GateCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;
    DeviceContext *context = EnterGate(DeviceObject, Irp, &status);
    if (context == NULL) {
        return status;
    }
    // The counter keeps creates apart from each other and from destruction:
    // a create that finds it raised is refused and gives its raise back.
    LONG creates = InterlockedIncrement(&context->CreateInProgress);
    PDRIVER_DISPATCH handler = PersonalityHandler(context, HANDLER_SLOT(Create));
    // A lone create sees 1. A second one sees 2, is denied and lowers the counter to 1 again.
    // DestroyDevice leaves its own raise in place once it goes ahead, so a create arriving then
    // sees 2 as well. A missing handler denies the open too, where the other gates would turn to
    // DefaultDispatch.
    if (handler == NULL || context->IoState == IO_STATE_REJECT || creates > 1) {
        InterlockedDecrement(&context->CreateInProgress);
        return CompleteIrpWithStatus(Irp, STATUS_ACCESS_DENIED);
    }
    // A plain increment is enough, since only the create that raised the counter from 0 gets this
    // far. A held create is counted again on its replay.
    ++context->CreateCount;
    DriverContext *driver = context->Driver;
    UCHAR woke = 0;
    WakeForRequest(DeviceObject, context, driver, &woke);
    AcquireIoReference(context);
    if (MustHold(context, IRP_MJ_CREATE, TRUE)) {
        // A held create runs through the decrement at the end like a handled one; if it kept the
        // counter raised, its replay would see 2 and be denied.
        status = HoldIrp(context, Irp, GateCreate);
    } else {
        FinishPendingResume(DeviceObject, context);
        status = handler(DeviceObject, Irp);
        ClearWakeFlag(context, driver, woke);
    }
    ReleaseIoReference(context);
    RestartIdleDetection(context, driver, woke);
    // Lowered last, so that a DestroyDevice running meanwhile sees more than 1 and defers instead
    // of deleting the device under this create.
    InterlockedDecrement(&context->CreateInProgress);
    return status;
}

// The serial requests that change the line and so must wake a suspended
// device; other device controls are answered from the port's state.
static BOOLEAN IsWakingSerialControl(ULONG Code)
{
    static const ULONG wakingCodes[] = {
        0x1B0004, 0x1B000C, 0x1B0010, 0x1B0014, 0x1B0018, 0x1B0024, 0x1B0030, 0x1B0038, 0x1B003C, 0x1B0064, 0x1B007C,
    };
    for (ULONG i = 0; i < sizeof(wakingCodes) / sizeof(wakingCodes[0]); ++i) {
        if (wakingCodes[i] == Code) {
            return TRUE;
        }
    }
    return FALSE;
}

// Works like the full gate but tests for holding first and wakes only for the listed codes. A held
// request therefore leaves woke at 0, and its replay does the waking.
NTSTATUS GateDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;
    DeviceContext *context = EnterGate(DeviceObject, Irp, &status);
    if (context == NULL) {
        return status;
    }
    PDRIVER_DISPATCH handler = PersonalityHandler(context, HANDLER_SLOT(DeviceControl));
    if (handler == NULL || context->IoState == IO_STATE_REJECT) {
        return DefaultDispatch(DeviceObject, Irp);
    }
    DriverContext *driver = context->Driver;
    BOOLEAN waking = IsWakingSerialControl(IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode);
    UCHAR woke = 0;
    AcquireIoReference(context);
    if (MustHold(context, IRP_MJ_DEVICE_CONTROL, TRUE)) {
        status = HoldIrp(context, Irp, GateDeviceControl);
    } else {
        if (waking) {
            WakeForRequest(DeviceObject, context, driver, &woke);
            FinishPendingResume(DeviceObject, context);
            ClearWakeFlag(context, driver, woke);
        }
        status = handler(DeviceObject, Irp);
    }
    ReleaseIoReference(context);
    if (waking) {
        RestartIdleDetection(context, driver, woke);
    }
    return status;
}

NTSTATUS GateInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;
    DeviceContext *context = EnterGate(DeviceObject, Irp, &status);
    if (context == NULL) {
        return status;
    }
    PDRIVER_DISPATCH handler = PersonalityHandler(context, HANDLER_SLOT(InternalDeviceControl));
    // A port status query goes to the handler with an I/O reference alone: it is neither held nor
    // does it wake the device, so the port can be checked during a suspend. On a rejecting device
    // it falls through to FullGate, which hands it to DefaultDispatch.
    if (handler != NULL && context->IoState != IO_STATE_REJECT &&
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode ==
            IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
        AcquireIoReference(context);
        status = handler(DeviceObject, Irp);
        ReleaseIoReference(context);
        return status;
    }
    return FullGate(DeviceObject, Irp, handler, GateInternalDeviceControl, 0, context);
}

NTSTATUS GateQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunPlainGate(DeviceObject, Irp, HANDLER_SLOT(QueryInformation), GateQueryInformation);
}

NTSTATUS GateSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunPlainGate(DeviceObject, Irp, HANDLER_SLOT(SetInformation), GateSetInformation);
}

NTSTATUS GatePowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunPlainGate(DeviceObject, Irp, HANDLER_SLOT(PowerLegacy), GatePowerLegacy);
}

// IRP_MN_REMOVE_DEVICE reaches the handler without a reference of the gate
// and is never held: the handler's own reference is then the only one, so the
// removal drain can see the count reach zero, and the gate does not touch
// the device after the handler may have deleted it.
static NTSTATUS RunPnpGate(PDEVICE_OBJECT DeviceObject, PIRP Irp, SIZE_T Slot, PDRIVER_DISPATCH Gate,
                           BOOLEAN RejectTest)
{
    NTSTATUS status;
    DeviceContext *context = EnterGate(DeviceObject, Irp, &status);
    if (context == NULL) {
        return status;
    }
    PDRIVER_DISPATCH handler = PersonalityHandler(context, Slot);
    BOOLEAN remove = IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
    // A removal gets past the reject test, since the handler has to tear the device down in that
    // state too.
    if (context->Personality == NULL || handler == NULL ||
        (RejectTest && context->IoState == IO_STATE_REJECT && !remove)) {
        return DefaultDispatch(DeviceObject, Irp);
    }
    if (remove) {
        return handler(DeviceObject, Irp);
    }
    return PlainGate(DeviceObject, Irp, handler, Gate, FALSE, context);
}

NTSTATUS GatePnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunPnpGate(DeviceObject, Irp, HANDLER_SLOT(Pnp), GatePnp, TRUE);
}

NTSTATUS GatePnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return RunPnpGate(DeviceObject, Irp, HANDLER_SLOT(PnpLegacy), GatePnpLegacy, FALSE);
}

// A query counts as waking whatever the device's state. A set request counts only if it is for a
// system state, the device sits in its idle state, and the device state mapped to that system
// state is at least as deep as DeviceWake.
static BOOLEAN PowerIrpWakesDevice(const DeviceContext *Context, PIO_STACK_LOCATION Stack)
{
    if (Stack->MinorFunction == IRP_MN_QUERY_POWER) {
        return TRUE;
    }
    if (Stack->MinorFunction != IRP_MN_SET_POWER || PowerIrpType(Stack) != SystemPowerState) {
        return FALSE;
    }
    const DEVICE_CAPABILITIES *capabilities = Context->Capabilities;
    ULONG system = PowerIrpState(Stack);
    // Bounds system before it indexes DeviceState, which has PowerSystemMaximum entries.
    if (Context->CurrentDeviceState != Context->IdleDeviceState || Context->IdleState == IDLE_STATE_NONE ||
        capabilities == NULL || system >= PowerSystemMaximum) {
        return FALSE;
    }
    // Larger values are deeper states. With DeviceWake D2 (3), a system state mapped to D3 (4)
    // gives 3 <= 4 and counts as waking; one mapped to D1 (2) does not.
    return (ULONG)capabilities->DeviceWake <= (ULONG)capabilities->DeviceState[system];
}

NTSTATUS GatePower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS status;
    DeviceContext *context = EnterGate(DeviceObject, Irp, &status);
    if (context == NULL) {
        return status;
    }
    PDRIVER_DISPATCH handler = PersonalityHandler(context, HANDLER_SLOT(Power));
    // DefaultDispatch does the power-specific forwarding for all three cases. A null personality
    // also yields a null handler, so it is logged too; a reject alone is not.
    if (context->Personality == NULL || handler == NULL || context->IoState == IO_STATE_REJECT) {
        if (handler == NULL) {
            LogIrpEvent(&context->History, Irp, 0, 0, SiteNoPowerHandler);
        }
        return DefaultDispatch(DeviceObject, Irp);
    }
    DriverContext *driver = context->Driver;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);

    // A system request to a device that is not running goes straight down.
    if ((stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) &&
        PowerIrpType(stack) == SystemPowerState && context->PnpState != PNP_STATE_STARTED &&
        context->PnpState != PNP_STATE_STOP_PENDING && context->PnpState != PNP_STATE_REMOVE_PENDING) {
        LogIrpEvent(&context->History, Irp, 0, 0, SitePowerNotStartedDown);
        // PoStartNextPowerIrp has to be called while the IRP's current stack location is still
        // this driver's, hence before the skip.
        if (driver != NULL && driver->PoStartNextPowerIrp != NULL) {
            driver->PoStartNextPowerIrp(Irp);
        }
        IoSkipCurrentIrpStackLocation(Irp);
        // Skipped: the IRP has no current location of ours to record.
        LogStateEvent(&context->History, 0, Irp, 0, SitePowerNotStartedSent);
        if (driver != NULL && driver->PoCallDriver != NULL) {
            return driver->PoCallDriver(context->LowerDeviceObject, Irp);
        }
        return IoCallDriver(context->LowerDeviceObject, Irp);
    }

    BOOLEAN waking = FALSE;
    if (context->SelectiveSuspendFlags != 0) {
        waking = PowerIrpWakesDevice(context, stack);
        // Past this block waking stays TRUE only for a query that finds the device out of idle
        // suspend. For a suspended device the flags record the wake and waking is cleared, so the
        // step after the handler leaves SS_FLAG_WOKEN set. If that flag was already set,
        // SS_FLAG_SYSTEM_POWER_IN_SUSPEND is not added.
        if (context->CurrentDeviceState == context->IdleDeviceState && context->IdleState != IDLE_STATE_NONE &&
            waking) {
            if ((context->SelectiveSuspendFlags & SS_FLAG_WOKEN) == 0) {
                context->SelectiveSuspendFlags |= SS_FLAG_WOKEN | SS_FLAG_SYSTEM_POWER_IN_SUSPEND;
            }
            waking = FALSE;
        }
    }

    KIRQL irql;
    // Both counts rise under one hold of Lock, so code that takes the lock sees either both or
    // neither.
    KeAcquireSpinLock(&context->Lock, &irql);
    AcquireIoReference(context);
    ++context->PendingPowerCount;
    KeReleaseSpinLock(&context->Lock, irql);

    if (MustHold(context, IRP_MJ_POWER, TRUE)) {
        LogIrpEvent(&context->History, Irp, 0, 0, SitePowerHeld);
        // A held power IRP keeps no power reference: its replay through this
        // gate takes a fresh one, and one failed while held never reaches the
        // handler that would give it back.
        ReleasePowerReference(context);
        return HoldIrp(context, Irp, GatePower);
    }
    LogIrpEvent(&context->History, Irp, 0, 0, SitePowerHandled);
    BOOLEAN flagsActive = context->SelectiveSuspendFlags != 0;
    // No release follows, unlike in the other gates: the references taken under the lock are the
    // handler's to give back.
    status = handler(DeviceObject, Irp);
    if (flagsActive && waking) {
        FinishPendingResume(DeviceObject, context);
        context->SelectiveSuspendFlags &= ~SS_FLAG_WOKEN;
    }
    return status;
}
