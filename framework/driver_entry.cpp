// Driver entry and unload: the driver object's MajorFunction table holds a
// gate for each major the personality handles and DefaultDispatch for the
// rest until the first AddDevice swaps in the per-major thunks.
#include "framework_internal.h"

// Null in gives null out, so a caller can pass a device pointer on without testing it first. The
// extension is only cast here, not checked for its kind.
DeviceContext *GetDeviceContext(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject == NULL) {
        return NULL;
    }
    return (DeviceContext *)DeviceObject->DeviceExtension;
}

// Walks the driver object's device list from its head and stops at the first extension that
// carries a Driver pointer. A driver object with no devices gives null.
DriverContext *FindDriverContext(PDRIVER_OBJECT DriverObject)
{
    for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device != NULL; device = device->NextDevice) {
        DeviceContext *context = GetDeviceContext(device);
        if (context != NULL && context->Driver != NULL) {
            return context->Driver;
        }
    }
    return NULL;
}

// The gate of POWER or PNP: the full gate when the slot consulted for this
// system is the second (full) slot's routine, else the legacy gate.
static PDRIVER_DISPATCH ChooseVersionedGate(OsVersionCode Code, PDRIVER_DISPATCH LegacySlot, PDRIVER_DISPATCH FullSlot,
                                            PDRIVER_DISPATCH LegacyGate, PDRIVER_DISPATCH FullGate)
{
    // Code 1 consults the legacy slot, every other code the full one. There is no fallback: an
    // empty consulted slot gives null even when the other is filled, and the caller then leaves
    // DefaultDispatch in place.
    PDRIVER_DISPATCH consulted = Code == OS_VERSION_LEGACY ? LegacySlot : FullSlot;
    if (consulted == NULL) {
        return NULL;
    }
    // Compares routines, not codes: a personality that lists one routine in both slots gets the
    // full gate even on code 1.
    return consulted == FullSlot ? FullGate : LegacyGate;
}

NTSTATUS FrameworkDriverEntry(const DriverPersonality *Personality, PDRIVER_OBJECT DriverObject,
                              PUNICODE_STRING RegistryPath)
{
    LONG code = 0;
    // The version comes first, so a failure here returns with the driver object untouched.
    NTSTATUS status = TQWH_QuerySystemVersion(&code);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Every slot gets a routine before any gate is chosen, so the steps below only overwrite the
    // majors that have a handler.
    for (ULONG major = 0; major < FRAMEWORK_MAJOR_COUNT; ++major) {
        DriverObject->MajorFunction[major] = DefaultDispatch;
    }
    DriverObject->DriverUnload = FrameworkUnload;
    DriverObject->DriverExtension->AddDevice = Personality->AddDevice;

    // Handler only decides whether the gate goes in; the table receives Gate, never the
    // personality's routine itself.
    struct GateChoice {
        UCHAR Major;
        PDRIVER_DISPATCH Handler;
        PDRIVER_DISPATCH Gate;
    };
    const GateChoice plainGates[] = {
        {IRP_MJ_CREATE, Personality->Create, GateCreate},
        {IRP_MJ_CLOSE, Personality->Close, GateClose},
        {IRP_MJ_CLEANUP, Personality->Cleanup, GateCleanup},
        {IRP_MJ_DEVICE_CONTROL, Personality->DeviceControl, GateDeviceControl},
        {IRP_MJ_INTERNAL_DEVICE_CONTROL, Personality->InternalDeviceControl, GateInternalDeviceControl},
        {IRP_MJ_READ, Personality->Read, GateRead},
        {IRP_MJ_WRITE, Personality->Write, GateWrite},
        {IRP_MJ_QUERY_INFORMATION, Personality->QueryInformation, GateQueryInformation},
        {IRP_MJ_SET_INFORMATION, Personality->SetInformation, GateSetInformation},
        {IRP_MJ_FLUSH_BUFFERS, Personality->FlushBuffers, GateFlushBuffers},
    };
    for (ULONG i = 0; i < sizeof(plainGates) / sizeof(plainGates[0]); ++i) {
        if (plainGates[i].Handler != NULL) {
            DriverObject->MajorFunction[plainGates[i].Major] = plainGates[i].Gate;
        }
    }

    PDRIVER_DISPATCH power =
        ChooseVersionedGate(code, Personality->PowerLegacy, Personality->Power, GatePowerLegacy, GatePower);
    if (power != NULL) {
        DriverObject->MajorFunction[IRP_MJ_POWER] = power;
    }
    PDRIVER_DISPATCH pnp = ChooseVersionedGate(code, Personality->PnpLegacy, Personality->Pnp, GatePnpLegacy, GatePnp);
    if (pnp != NULL) {
        DriverObject->MajorFunction[IRP_MJ_PNP] = pnp;
    }
    // Both ends count: codes 2 and 12 get the gate, while 1 and 13 stay on DefaultDispatch.
    if (code >= OS_VERSION_SYSTEM_CONTROL_FIRST && code <= OS_VERSION_SYSTEM_CONTROL_LAST &&
        Personality->SystemControl != NULL) {
        DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = GateSystemControl;
    }

    if (Personality->DriverEntry == NULL) {
        return STATUS_SUCCESS;
    }
    // Runs last, so the hook sees the finished table and can still change it. Its status becomes
    // the result of the whole entry.
    return Personality->DriverEntry(DriverObject, RegistryPath);
}

VOID FrameworkUnload(PDRIVER_OBJECT DriverObject)
{
    PDEVICE_OBJECT device = DriverObject->DeviceObject;
    while (device != NULL) {
        // The link is read before DestroyDevice, because the device object may be gone afterwards.
        PDEVICE_OBJECT next = device->NextDevice;
        StopFrameworkDeviceAndNames(device);
        DestroyDevice(device);
        device = next;
    }
}
