// A driver image built on the framework, for the tests in which the Plug and
// Play manager installs it from its INF and loads it onto a scripted USB
// device: a data interface of vendor class with one IN and one OUT pipe,
// bound through the framework's plain interface class. Its power hooks
// record each call in the device's FrameworkTestHookLog (the driver record
// of its DeviceContext), where the tests read the order of the hooks.
#include "kernel_api.h"
#include "configuration.h"
#include "pnp.h"
#include "framework_test_hook_log.h"

namespace {

NTSTATUS DriverEntryHook(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS DriverContextCreated(DriverContext *)
{
    return STATUS_SUCCESS;
}
VOID DriverContextDestroyed(DriverContext *) {}

FrameworkTestHookLog *LogOf(PDEVICE_OBJECT DeviceObject)
{
    return (FrameworkTestHookLog *)GetDeviceContext(DeviceObject)->DriverRecord;
}

VOID Record(PDEVICE_OBJECT DeviceObject, ULONG Hook, ULONG State)
{
    FrameworkTestHookLog *log = LogOf(DeviceObject);
    if (log != NULL && log->Count < FRAMEWORK_TEST_HOOK_LOG_ENTRIES) {
        log->Entries[log->Count] = FRAMEWORK_TEST_HOOK_ENTRY(Hook, State);
        ++log->Count;
    }
}

NTSTATUS DeviceAdded(PDEVICE_OBJECT DeviceObject)
{
    FrameworkTestHookLog *log =
        (FrameworkTestHookLog *)ExAllocatePoolWithTag(NonPagedPool, sizeof(FrameworkTestHookLog), FRAMEWORK_POOL_TAG);
    if (log == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(log, sizeof(*log));
    GetDeviceContext(DeviceObject)->DriverRecord = log;
    return STATUS_SUCCESS;
}

VOID DeviceRemoved(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context->DriverRecord != NULL) {
        ExFreePoolWithTag(context->DriverRecord, FRAMEWORK_POOL_TAG);
        context->DriverRecord = NULL;
    }
}

NTSTATUS Complete(PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS DeviceStarted(PDEVICE_OBJECT)
{
    return STATUS_SUCCESS;
}
NTSTATUS DeviceStop(PDEVICE_OBJECT)
{
    return STATUS_SUCCESS;
}

NTSTATUS PowerQuery(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState, DEVICE_POWER_STATE ProposedState)
{
    Record(DeviceObject, FRAMEWORK_TEST_HOOK_POWER_QUERY, (ULONG)ProposedState);
    return LogOf(DeviceObject) != NULL ? LogOf(DeviceObject)->QueryStatus : STATUS_SUCCESS;
}

VOID DeviceStateAgreed(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State)
{
    Record(DeviceObject, FRAMEWORK_TEST_HOOK_STATE_AGREED, (ULONG)State);
}

VOID DevicePower(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State)
{
    Record(DeviceObject, FRAMEWORK_TEST_HOOK_DEVICE_POWER, (ULONG)State);
}

VOID SystemPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Record(DeviceObject, FRAMEWORK_TEST_HOOK_SYSTEM_POWER,
           (ULONG)IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.SystemState);
}

// A write to the device is answered at once; it is there to be a request
// that wakes the device from selective suspend.
NTSTATUS Write(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Record(DeviceObject, FRAMEWORK_TEST_HOOK_WRITE, GetDeviceContext(DeviceObject)->CurrentDeviceState);
    return Complete(Irp);
}

NTSTATUS Create(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ++GetDeviceContext(DeviceObject)->OpenCount;
    return Complete(Irp);
}

NTSTATUS Close(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    --GetDeviceContext(DeviceObject)->OpenCount;
    return Complete(Irp);
}

const InterfaceClassOps VendorDataClass = {
    INTERFACE_CLASS_OPS_BEGIN_WORD,
    0xFF,
    -1,
    -1,
    {RejectClassOperation, PlainCreateClassObject, PlainFindPipes, PlainDestroyClassObject, PlainReportPipes},
    {NULL, NULL, NULL, NULL, NULL},
    INTERFACE_CLASS_OPS_END_WORD,
};

const InterfaceBinding Bindings[] = {
    {&VendorDataClass, NULL, NULL, NULL, NULL, {NULL, NULL, NULL}},
    {NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL}},
};

const PersonalityInterfaceList NoInterfaces = {0, NULL};
const DriverInfo Information = {DRIVER_INFO_BEGIN_WORD, &NoInterfaces, DRIVER_INFO_END_WORD};

DriverPersonality MakePersonality()
{
    DriverPersonality personality = {};
    personality.BeginWord = PERSONALITY_BEGIN_WORD;
    personality.DriverEntry = DriverEntryHook;
    personality.AddDevice = AddDevice;
    personality.DriverContextCreated = DriverContextCreated;
    personality.DriverContextDestroyed = DriverContextDestroyed;
    personality.DeviceAdded = DeviceAdded;
    personality.DeviceRemoved = DeviceRemoved;
    personality.DeviceStarted = DeviceStarted;
    personality.DeviceStop = DeviceStop;
    personality.PowerQuery = PowerQuery;
    personality.DeviceStateAgreed = DeviceStateAgreed;
    personality.DevicePower = DevicePower;
    personality.SystemPower = SystemPower;
    personality.LinkNameTemplate = L"\\DosDevices\\fwtest###";
    personality.DeviceNameTemplate = L"\\Device\\fwtest###";
    personality.InterfaceBindings = Bindings;
    personality.DeviceType = FILE_DEVICE_UNKNOWN;
    personality.Create = Create;
    personality.Close = Close;
    personality.Write = Write;
    personality.PnpLegacy = FrameworkPnpLegacy;
    personality.Pnp = FrameworkPnp;
    personality.PowerLegacy = FrameworkPowerLegacy;
    personality.Power = FrameworkPower;
    personality.SystemControl = FrameworkSystemControl;
    personality.Information = &Information;
    personality.EndWord = PERSONALITY_END_WORD;
    return personality;
}

// Filled by DriverEntry: a function-local constant would need a guarded
// initialisation, which product code does not use.
DriverPersonality Personality;

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    return FrameworkAddDevice(&Personality, DriverObject, PhysicalDeviceObject);
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    Personality = MakePersonality();
    return FrameworkDriverEntry(&Personality, DriverObject, RegistryPath);
}
