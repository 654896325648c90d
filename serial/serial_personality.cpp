// The DriverPersonality that every serial build hands the framework, and the
// image's entry points. What differs between the builds (names, bindings,
// device-interface classes) is constant data that each image defines.
#include "serial_internal.h"
#include "pnp.h"

// The two never-called slots stay null: a routine address cast to a data
// pointer would need a run-time initialisation of this constant record.
const DriverPersonality SerialPersonality = {
    PERSONALITY_BEGIN_WORD,
    NullHook,  // driver entry
    AddDevice, // AddDevice
    NULL,
    NULL,
    NullHook,          // driver context created
    EmptyHook,         // driver context destroyed
    CreatePortContext, // device added
    FreePortContext,   // device removed
    OnStartDevice,
    OnStopDevice,
    PassIrpDown,       // device relations
    OnRemoveDevice,    // pre-remove
    NullHook,          // link: the framework creates no link of its own
    DeletePortLinks,   // delete names
    QuerySleepAllowed, // power query
    EmptyHook,         // D-state agreed
    OnDevicePowerState,
    NULL, // query remove
    NULL, // remove query outcome
    NULL, // query stop
    NULL, // stop query outcome
    NULL, // query interface
    OnSurpriseRemoval,
    NULL, // configuration choice
    NULL, // configure
    NULL, // query id
    OnPowerIrp,
    NULL, // pnp device state
    NULL, // device power done
    SerialLinkNameTemplate,
    SerialDeviceNameTemplate,
    SerialInterfaceBindings,
    FILE_DEVICE_SERIAL_PORT,
    DispatchCreate,
    DispatchClose,
    DispatchCleanup,
    DispatchDeviceControl,
    DispatchInternalDeviceControl,
    DispatchPnpLegacy,
    DispatchRead,
    DispatchWrite,
    DispatchQueryInformation,
    DispatchSetInformation,
    FrameworkPowerLegacy,
    FrameworkPower,
    FrameworkPnp,
    FrameworkSystemControl,
    DispatchFlushBuffers,
    &SerialDriverInfo,
    PERSONALITY_END_WORD,
};

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    return FrameworkAddDevice(&SerialPersonality, DriverObject, PhysicalDeviceObject);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return FrameworkDriverEntry(&SerialPersonality, DriverObject, RegistryPath);
}
