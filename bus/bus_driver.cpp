// tq58bus's entry points and its DriverPersonality: what the framework is
// told about the bus driver, and the DriverEntry and AddDevice that hand the
// record to it.
#include "bus.h"

// The device-interface classes the bus device registers and enables.
static const GUID BusInterfaceClassA = {0xAF7C1151, 0xC905, 0x4400, {0xA8, 0x94, 0xCF, 0x30, 0x06, 0xBA, 0xB6, 0xAD}};
static const GUID ProductInterfaceClass = {
    0x2430A4AC, 0x857D, 0x4a0e, {0x86, 0x50, 0x6D, 0x08, 0x80, 0xE1, 0x53, 0x88}};
static const GUID BusInterfaceClassB = {0x1197BBCE, 0x81FB, 0x4CCD, {0xB1, 0xFE, 0x06, 0x01, 0x1C, 0xE3, 0x73, 0xCA}};

// Pointers to the GUIDs above rather than copies. All of them are static, so the addresses stay
// valid as long as the driver is loaded.
static const GUID *const BusInterfaceClasses[] = {&BusInterfaceClassA, &ProductInterfaceClass, &BusInterfaceClassB};
// The 3 is written by hand and must equal the number of entries in BusInterfaceClasses: a class
// added there without raising it is left out of the count.
static const PersonalityInterfaceList BusInterfaceList = {3, BusInterfaceClasses};
static const DriverInfo BusDriverInfo = {DRIVER_INFO_BEGIN_WORD, &BusInterfaceList, DRIVER_INFO_END_WORD};

static NTSTATUS NullDriverEntryHook(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return STATUS_SUCCESS;
}

static NTSTATUS NullDriverContextCreated(DriverContext *Driver)
{
    return STATUS_SUCCESS;
}

static VOID NullDriverContextDestroyed(DriverContext *Driver) {}

// Agrees to each proposed device state: neither state is looked at, and nothing is recorded.
static NTSTATUS NullPowerQuery(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                               DEVICE_POWER_STATE ProposedState)
{
    return STATUS_SUCCESS;
}

static VOID EmptyDeviceStateHook(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State) {}

// Accepts the setting it is offered without reading it or the entry.
static NTSTATUS NullBindingProbe(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting)
{
    return STATUS_SUCCESS;
}

// One real binding, then a row of NULLs. The personality carries only the table's address and no
// count, so the NULL row has to stay last.
static const InterfaceBinding BusInterfaceBindings[] = {
    {&PlainInterfaceClass, NULL, NullBindingProbe, NULL, NULL, {NULL, NULL, NULL}},
    {NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL}},
};

// Declared early because MakeBusPersonality takes its address, while its body needs
// BusPersonality, which is defined further down.
static NTSTATUS BusAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

// Builds the record on the stack and returns it by value. That works because its pointers lead to
// routines, string literals and static tables, none of which end with this call.
static DriverPersonality MakeBusPersonality(VOID)
{
    DriverPersonality personality;
    // A field not assigned below reads as zero or NULL instead of stack garbage.
    RtlZeroMemory(&personality, sizeof(personality));
    personality.BeginWord = PERSONALITY_BEGIN_WORD;
    personality.DriverEntry = NullDriverEntryHook;
    personality.AddDevice = BusAddDevice;
    personality.DriverContextCreated = NullDriverContextCreated;
    personality.DriverContextDestroyed = NullDriverContextDestroyed;
    // Pairs with DeviceRemoved: OnBusDeviceAdded allocates the BusExtension and links it to the
    // context, and OnBusRemove unlinks and frees it.
    personality.DeviceAdded = OnBusDeviceAdded;
    personality.DeviceRemoved = OnBusRemove;
    personality.DeviceStarted = OnBusStarted;
    personality.DeviceStop = OnBusStop;
    personality.DeviceRelations = OnBusQueryDeviceRelations;
    // OnBusRemove calls RemoveAllChildren as well, so it has to tolerate being run again for a
    // device whose children are already gone.
    personality.PreRemove = RemoveAllChildren;
    personality.PowerQuery = NullPowerQuery;
    personality.DeviceStateAgreed = EmptyDeviceStateHook;
    // This hook stores the new CurrentDeviceState itself before it releases anything held for the
    // children, so an empty routine could not replace it.
    personality.DevicePower = OnBusPowerStateChanged;
    personality.DevicePowerDone = OnBusSetPowerCompleted;
    personality.QueryRemove = OnBusQueryRemove;
    personality.QueryInterface = OnBusQueryInterface;
    personality.SurpriseRemoval = OnBusSurpriseRemoval;
    personality.ConfigurationChoice = OnBusChooseConfiguration;
    personality.Configure = OnBusPreStart;
    personality.LinkNameTemplate = L"\\DosDevices\\tq58bus#";
    personality.DeviceNameTemplate = L"\\Device\\tq58bus#";
    personality.InterfaceBindings = BusInterfaceBindings;
    personality.DeviceType = FILE_DEVICE_UNKNOWN;
    personality.Create = CompleteInvalidParameter;
    personality.Close = CompleteInvalidParameter;
    personality.Cleanup = CompleteInvalidParameter;
    personality.DeviceControl = BusDeviceControl;
    personality.InternalDeviceControl = BusPassInternalIoctlDown;
    personality.PnpLegacy = FrameworkPnpLegacy;
    personality.Read = CompleteInvalidParameter;
    personality.Write = CompleteInvalidParameter;
    personality.QueryInformation = QueryFileInformation;
    personality.SetInformation = SetFileInformation;
    personality.PowerLegacy = FrameworkPowerLegacy;
    personality.Power = FrameworkPower;
    personality.Pnp = FrameworkPnp;
    personality.SystemControl = FrameworkSystemControl;
    personality.Information = &BusDriverInfo;
    personality.EndWord = PERSONALITY_END_WORD;
    return personality;
}

// Filled by DriverEntry: product code has no global constructors, and a
// record with routine addresses is not a constant expression in every build.
static DriverPersonality BusPersonality;

static NTSTATUS BusAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    return FrameworkAddDevice(&BusPersonality, DriverObject, PhysicalDeviceObject);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // The record must be complete before its address is passed on. It is static because
    // BusAddDevice hands over the same address for each device, long after DriverEntry has
    // returned.
    BusPersonality = MakeBusPersonality();
    return FrameworkDriverEntry(&BusPersonality, DriverObject, RegistryPath);
}
