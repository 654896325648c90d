// The serial tests' driver image: the serial port driver's shared sources
// with a test protocol of its own over the framework's plain interface
// class, so that the port's context, queues, lifecycle, names and handlers
// run under the Plug and Play and I/O managers before the device protocols
// exist. The protocol's hooks log their calls and fail when the device's
// driver key asks them to.
#include "serial.h"
#include "serial_test_protocol.h"

const WCHAR SerialDeviceNameTemplate[] = L"\\Device\\sertest###";
const WCHAR SerialLinkNameTemplate[] = L"\\DosDevices\\sertest###";
// The test driver binds no MDLM function.
const UCHAR MdlmFunctionGuid[MDLM_GUID_LENGTH] = {0};

namespace {

// Gives NULL when the device has no port context, or when no log is attached because TestAttach
// has not allocated one yet or TestDetach has freed it. Hook and TestGetModemStatus test for that
// before they use the log.
SerialTestProtocolLog *LogOf(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    return port != NULL ? (SerialTestProtocolLog *)port->ProtocolData : NULL;
}

// Logs the call before it looks up the failure mask, so a hook that is told to fail still shows in
// the log. Once 64 entries are filled, further calls go unrecorded, but the failure check still
// runs for them.
NTSTATUS Hook(PDEVICE_OBJECT DeviceObject, ULONG Id)
{
    SerialTestProtocolLog *log = LogOf(DeviceObject);
    if (log != NULL && log->Count < SERIAL_TEST_LOG_ENTRIES) {
        log->Hooks[log->Count++] = Id;
    }
    // Stays 0 when the value is missing, so an unprepared driver key fails no hook. The hook
    // numbers start at 1: a value of 0x10 is 1 << 4 and fails only the pre-open hook.
    ULONG failures = 0;
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (NT_SUCCESS(ReadDriverKeyDword(context->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, SERIAL_TEST_FAIL_VALUE,
                                      &failures)) &&
        (failures & (1u << Id)) != 0) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TestStart(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    port->Identity.Enabled = port->Parameters->Rows[PortParamEnableCR1146].Value;
    // The identity is filled in before the hook runs, so a start that is made to fail has already
    // set it.
    if (port->Identity.Enabled != 0) {
        KIRQL irql;
        // The name, its length and the pending flag change in one step for whoever takes the
        // port's lock.
        KeAcquireSpinLock(&port->Lock, &irql);
        port->Identity.Name = PortIdentityName;
        port->Identity.NameLength = PORT_IDENTITY_NAME_LENGTH;
        port->Identity.WaitPending = 0;
        KeReleaseSpinLock(&port->Lock, irql);
    }
    return Hook(DeviceObject, SERIAL_TEST_HOOK_START);
}

NTSTATUS TestStop(PDEVICE_OBJECT DeviceObject)
{
    return Hook(DeviceObject, SERIAL_TEST_HOOK_STOP);
}

// The receive-side hooks log their call, then run the receive engine as
// the device protocols do.
NTSTATUS HookThen(PDEVICE_OBJECT DeviceObject, ULONG Id, SerialDeviceRoutine Engine)
{
    // A forced failure returns before the engine is called. The test then sees the hook in the
    // log, while the receive engine's state is as it was before the call.
    NTSTATUS status = Hook(DeviceObject, Id);
    return NT_SUCCESS(status) ? Engine(DeviceObject) : status;
}

NTSTATUS TestPipes(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    const ClassObjectHead *head = (const ClassObjectHead *)context->ClassObject;
    // Without a class object or its interface the port keeps the interface number it had. When
    // there is one, the number is stored before the hook, and so before BindDataPipes runs.
    if (head != NULL && head->Interface != NULL) {
        GetPortContext(DeviceObject)->InterfaceNumber = (UCHAR)head->Interface->InterfaceNumber;
    }
    return HookThen(DeviceObject, SERIAL_TEST_HOOK_PIPES, BindDataPipes);
}

NTSTATUS TestPreOpen(PDEVICE_OBJECT DeviceObject)
{
    return HookThen(DeviceObject, SERIAL_TEST_HOOK_PRE_OPEN, OpenReceive);
}

NTSTATUS TestStartReceive(PDEVICE_OBJECT DeviceObject)
{
    return HookThen(DeviceObject, SERIAL_TEST_HOOK_START_RECEIVE, StartReceive);
}

NTSTATUS TestStopReceive(PDEVICE_OBJECT DeviceObject)
{
    return HookThen(DeviceObject, SERIAL_TEST_HOOK_STOP_RECEIVE, TQMODEM_KillRxIrp);
}

// Starts the poller only after the hook has succeeded and only when the driver key asks for it; a
// missing value leaves poller at 0.
NTSTATUS TestClassOpen(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    NTSTATUS status = Hook(DeviceObject, SERIAL_TEST_HOOK_CLASS_OPEN);
    ULONG poller = 0;
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (NT_SUCCESS(status) &&
        NT_SUCCESS(ReadDriverKeyDword(context->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, SERIAL_TEST_POLLER_VALUE,
                                      &poller)) &&
        poller != 0) {
        // The poller's result has a status of its own: a poller that cannot start is noted in the
        // log but does not fail the open, which returns the hook's status.
        NTSTATUS pollerStatus = StartModemStatusPoller(context);
        LogOf(DeviceObject)->PollerStartStatus = pollerStatus;
        if (NT_SUCCESS(pollerStatus)) {
            // TestClassClose goes by this flag, so a poller whose start failed is not stopped.
            GetPortContext(DeviceObject)->Poller.Started = 1;
        }
    }
    return status;
}

// Stops the poller ahead of the hook, so that a close that is made to fail does not leave it
// running.
NTSTATUS TestClassClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    if (GetPortContext(DeviceObject)->Poller.Started) {
        StopModemStatusPoller(DeviceObject);
    }
    return Hook(DeviceObject, SERIAL_TEST_HOOK_CLASS_CLOSE);
}

// The device's answer to a modem-status request: one byte of lines.
NTSTATUS TestModemStatusReply(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                              ULONG Transferred)
{
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        return Irp->IoStatus.Status;
    }
    // A successful transfer may still carry no data. Without this check the buffer's old content
    // would be taken for modem lines.
    if (Transferred == 0) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    // Only the line bits of the reply are passed on; the other bits of the byte are not the
    // device's modem lines.
    UCHAR status = UpdateModemStatus(Port->DeviceObject, 0, (UCHAR)(*(PUCHAR)Buffer & MODEM_STATUS_LINES));
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = status;
    // The device sends one byte, but the IOCTL's answer is a whole ULONG, so the length is that of
    // the widened value and not Transferred.
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The device's modem lines, as a protocol's own handler would read them:
// from the log, or from the device itself.
NTSTATUS TestGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    SerialTestProtocolLog *log = LogOf(DeviceObject);
    if (log != NULL) {
        // Counted before the outcome is chosen, so polls that are made to fail count as well.
        InterlockedIncrement(&log->ModemStatusPolls);
        if (log->PollFailure != STATUS_SUCCESS) {
            return log->PollFailure;
        }
        // The request completes later through TestModemStatusReply, which writes the answer.
        // CompleteNow is therefore cleared before the send, and the shared handler below is not
        // reached.
        if (log->PollRequest != 0) {
            *CompleteNow = 0;
            return SendVendorInRequest(GetPortContext(DeviceObject), Irp, log->PollRequest, 1, TestModemStatusReply);
        }
        UpdateModemStatus(DeviceObject, 0, (UCHAR)log->ModemLines);
    }
    return SerialGetModemStatus(DeviceObject, Irp, CompleteNow);
}

// Records what the completion handed over, then lets the script choose how the IRP's status is
// formed. The fields are taken first because the shared callbacks receive the same IRP.
NTSTATUS TestControlDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                         ULONG Transferred)
{
    SerialTestControlScript *script = &((SerialTestProtocolLog *)Port->ProtocolData)->Control;
    ++script->Callbacks;
    script->CallbackSawUrb = Urb != NULL;
    script->Transferred = Transferred;
    script->CallbackIrpStatus = Irp->IoStatus.Status;
    script->CallbackContext = Request->Context;
    // Skips the copy when the reply already lies in the script's own array, and when it is longer
    // than the 600 bytes there. In the latter case Transferred still tells the real length while
    // Data keeps its old content.
    if (Buffer != NULL && Buffer != script->Data && Transferred <= SERIAL_TEST_CONTROL_DATA) {
        RtlCopyMemory(script->Data, Buffer, Transferred);
    }
    switch (script->Callback) {
    case SERIAL_TEST_CALLBACK_MAP:
        return MapControlRequestStatus(Port, Irp, Urb, Request, Buffer, Transferred);
    case SERIAL_TEST_CALLBACK_IGNORE:
        return IgnoreControlRequestFailure(Port, Irp, Urb, Request, Buffer, Transferred);
    // The record-only callback ends here with the IRP's status unchanged.
    default:
        return Irp->IoStatus.Status;
    }
}

// The three asynchronous kinds clear CompleteNow before they send, since the IRP is then completed
// with the request. The synchronous kinds leave it as the caller set it, and their result is the
// handler's own.
NTSTATUS RunControlScript(PortContext *Port, PIRP Irp, SerialTestControlScript *Script, PUCHAR CompleteNow)
{
    InterfaceRequestCallback callback = Script->Callback != SERIAL_TEST_CALLBACK_NONE ? TestControlDone : NULL;
    // A script of length 0 sends no data stage, so the routines get NULL and not a pointer to an
    // empty buffer.
    PVOID data = Script->Length != 0 ? Script->Data : NULL;
    switch (Script->Kind) {
    case SERIAL_TEST_CONTROL_CLASS:
        *CompleteNow = 0;
        return SendClassRequest(Port, Irp, Script->Request, Script->Value, data, Script->Length, callback);
    case SERIAL_TEST_CONTROL_VENDOR_IN:
        *CompleteNow = 0;
        return SendVendorInRequest(Port, Irp, Script->Request, Script->Length, callback);
    case SERIAL_TEST_CONTROL_VENDOR_OUT:
        *CompleteNow = 0;
        // The script itself goes along as the context. TestControlDone stores the context it finds
        // in the request, which lets a test compare the two.
        return SendVendorOutRequest(Port, Irp, Script->Request, Script->Value, data, Script->Length, Script, callback);
    case SERIAL_TEST_CONTROL_IN_SYNC:
        return ControlInRequestSync(Port, Script->Request, Script->Value, Script->Index, data, Script->Length,
                                    Script->Function);
    case SERIAL_TEST_CONTROL_COMM_FEATURE_SYNC:
        return CommFeatureRequestSync(Port, Script->Request, Script->Index, data, Script->Length);
    case SERIAL_TEST_CONTROL_VENDOR_OUT_SYNC:
        return VendorOutRequestSync(Port, Script->Request, Script->Value, data, Script->Length);
    case SERIAL_TEST_CONTROL_PROPERTIES_SYNC:
        // Takes neither Length nor Request from the script; the reply's length comes back in
        // Transferred.
        return VendorPropertiesRequestSync(Port, Script->Data, &Script->Transferred);
    default:
        return StartModemStatusPoller(Port->Device);
    }
}

// SET_BREAK_ON sends the scripted control request, when there is one.
NTSTATUS TestScriptedBreakOn(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    SerialTestProtocolLog *log = LogOf(DeviceObject);
    if (log == NULL || log->Control.Kind == SERIAL_TEST_CONTROL_NONE) {
        return SerialSetBreak(DeviceObject, Irp, CompleteNow);
    }
    NTSTATUS status = RunControlScript(GetPortContext(DeviceObject), Irp, &log->Control, CompleteNow);
    // An asynchronous request may have completed by now, so the callback's fields can be filled
    // before SendStatus is.
    log->Control.SendStatus = status;
    // The poller's start reports a poll under way as pending; the request
    // that asked for it is over.
    if (log->Control.Kind == SERIAL_TEST_CONTROL_START_POLLER && NT_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    return status;
}

// Writable because TestAttach fills it at run time. It is one table for the whole driver image,
// and each attach writes it anew.
SerialIoctlHandler TestIoctlTable[SERIAL_IOCTL_COUNT];
// IOCTL_SERIAL_SET_BREAK_ON's entry (function code 4).
const ULONG SERIAL_TEST_BREAK_ON_INDEX = 3;

// Initialised by position: the NULL entries keep the places of operations this protocol lacks.
// HasReceiveRoom and RestartReceive are entered directly, so their calls do not appear in the log.
const SerialProtocol TestProtocol = {
    SERIAL_PROTOCOL_BEGIN_WORD,
    TestIoctlTable,
    SERIAL_IOCTL_COUNT,
    NULL,
    TestStart,
    TestStop,
    TestClassOpen,
    TestClassClose,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    TestPipes,
    TestPreOpen,
    TestStartReceive,
    HasReceiveRoom,
    RestartReceive,
    TestStopReceive,
    NULL,
    SERIAL_PROTOCOL_END_WORD,
};

NTSTATUS TestAttach(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting)
{
    // The copy must come before the two replacements below, or it would overwrite them.
    for (ULONG i = 0; i < SERIAL_IOCTL_COUNT; ++i) {
        TestIoctlTable[i] = OfflineIoctlTable[i];
    }
    TestIoctlTable[POLL_IOCTL_INDEX] = TestGetModemStatus;
    TestIoctlTable[SERIAL_TEST_BREAK_ON_INDEX] = TestScriptedBreakOn;
    PortContext *port = (PortContext *)Context->DriverRecord;
    // A log that is already there is kept with its entries and script, so a repeated attach
    // neither leaks it nor resets it.
    if (port->ProtocolData == NULL) {
        port->ProtocolData = ExAllocatePoolWithTag(NonPagedPool, sizeof(SerialTestProtocolLog), SERIAL_POOL_TAG);
        if (port->ProtocolData == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Zero is the idle state of every control: no script, no callback, no poll failure and no
        // vendor request.
        RtlZeroMemory(port->ProtocolData, sizeof(SerialTestProtocolLog));
    }
    return STATUS_SUCCESS;
}

VOID TestDetach(DeviceContext *Context)
{
    PortContext *port = (PortContext *)Context->DriverRecord;
    if (port != NULL && port->ProtocolData != NULL) {
        ExFreePoolWithTag(port->ProtocolData, SERIAL_POOL_TAG);
        // Clearing the pointer makes LogOf return NULL from here on and keeps a second detach from
        // freeing the block again.
        port->ProtocolData = NULL;
    }
}

// The test device's data interface is of vendor class; the framework's plain
// class operations serve it.
const InterfaceClassOps VendorDataClass = {
    INTERFACE_CLASS_OPS_BEGIN_WORD,
    0xFF,
    -1,
    -1,
    {RejectClassOperation, PlainCreateClassObject, PlainFindPipes, PlainDestroyClassObject, PlainReportPipes},
    {NULL, NULL, NULL, NULL, NULL},
    INTERFACE_CLASS_OPS_END_WORD,
};

} // namespace

// The table carries no count; the row of NULLs marks its end.
const InterfaceBinding SerialInterfaceBindings[] = {
    {&VendorDataClass, &TestProtocol, NULL, TestAttach, TestDetach, {NULL, NULL, NULL}},
    {NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL}},
};

// The list is empty, with a count of 0. The single NULL is there because C++ allows no array
// without elements.
static const GUID *const NoInterfaceClasses[] = {NULL};
static const PersonalityInterfaceList NoInterfaces = {0, NoInterfaceClasses};
const DriverInfo SerialDriverInfo = {DRIVER_INFO_BEGIN_WORD, &NoInterfaces, DRIVER_INFO_END_WORD};
