// The support driver's routines as the framework uses them: the driver-key
// opener and the device-interface routines are found at run time, so a
// system that lacks one makes the access fail (or be skipped) instead of the
// driver failing to load.
#include "framework_internal.h"

NTSTATUS OpenDriverKey(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, ACCESS_MASK Access, PHANDLE Key)
{
    *Key = NULL;
    TQWH_IO_OPEN_DEVICE_REGISTRY_KEY openKey = NULL;
    NTSTATUS status = TQWH_FindIoOpenDeviceRegistryKey(&openKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (openKey == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    return openKey(PhysicalDeviceObject, KeyKind, Access, Key);
}

TQWH_IO_REGISTER_DEVICE_INTERFACE FindIoRegisterDeviceInterface(VOID)
{
    TQWH_IO_REGISTER_DEVICE_INTERFACE routine = NULL;
    if (!NT_SUCCESS(TQWH_FindIoRegisterDeviceInterface(&routine))) {
        return NULL;
    }
    return routine;
}

TQWH_IO_SET_DEVICE_INTERFACE_STATE FindIoSetDeviceInterfaceState(VOID)
{
    TQWH_IO_SET_DEVICE_INTERFACE_STATE routine = NULL;
    if (!NT_SUCCESS(TQWH_FindIoSetDeviceInterfaceState(&routine))) {
        return NULL;
    }
    return routine;
}
