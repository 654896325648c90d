// A driver image built on the framework, for the tests in which the Plug and
// Play manager installs it from its INF and loads it onto a scripted USB
// device: a data interface of vendor class with one IN and one OUT pipe,
// bound through the framework's plain interface class.
#include "kernel_api.h"
#include "configuration.h"
#include "pnp.h"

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
NTSTATUS DeviceAdded(PDEVICE_OBJECT)
{
    return STATUS_SUCCESS;
}
VOID DeviceRemoved(PDEVICE_OBJECT) {}
NTSTATUS DeviceStarted(PDEVICE_OBJECT)
{
    return STATUS_SUCCESS;
}
NTSTATUS DeviceStop(PDEVICE_OBJECT)
{
    return STATUS_SUCCESS;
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
    personality.LinkNameTemplate = L"\\DosDevices\\fwtest###";
    personality.DeviceNameTemplate = L"\\Device\\fwtest###";
    personality.InterfaceBindings = Bindings;
    personality.DeviceType = FILE_DEVICE_UNKNOWN;
    personality.PnpLegacy = FrameworkPnpLegacy;
    personality.Pnp = FrameworkPnp;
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
