// The device-interface classes a driver lists in its DriverInfo, registered
// on the physical device and enabled, and disabled again at stop and removal.
#include "framework_internal.h"

static VOID FreeInterfaceLink(DeviceInterfaceEntry *Entry)
{
    Entry->Class = NULL;
    if (Entry->LinkName.Buffer != NULL) {
        RtlFreeUnicodeString(&Entry->LinkName);
    }
    Entry->LinkName.Buffer = NULL;
    Entry->LinkName.Length = 0;
    Entry->LinkName.MaximumLength = 0;
}

// Disables the interfaces of the first Count entries in order, the first
// failure ending the disabling, then frees every link string and the list:
// a string whose interface stays enabled would otherwise be lost with the
// list. Returns the last status.
static NTSTATUS DisableAndFreeList(DeviceInterfaceList *List, ULONG Count, TQWH_IO_SET_DEVICE_INTERFACE_STATE SetState)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < Count; ++i) {
        DeviceInterfaceEntry *entry = &List->Entries[i];
        if (entry->LinkName.Buffer == NULL) {
            continue;
        }
        if (NT_SUCCESS(status)) {
            status = SetState(&entry->LinkName, FALSE);
        }
        FreeInterfaceLink(entry);
    }
    ExFreePoolWithTag(List, FRAMEWORK_POOL_TAG);
    return status;
}

NTSTATUS RegisterPersonalityInterfaces(PDEVICE_OBJECT DeviceObject)
{
    TQWH_IO_REGISTER_DEVICE_INTERFACE registerInterface = FindIoRegisterDeviceInterface();
    TQWH_IO_SET_DEVICE_INTERFACE_STATE setState = FindIoSetDeviceInterfaceState();
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (registerInterface == NULL || setState == NULL || context == NULL || context->Personality == NULL ||
        context->Personality->Information == NULL) {
        return STATUS_SUCCESS;
    }
    const PersonalityInterfaceList *classes = context->Personality->Information->Interfaces;
    if (classes == NULL || classes->Count == 0 || classes->Classes == NULL) {
        return STATUS_SUCCESS;
    }

    SIZE_T bytes = FIELD_OFFSET(DeviceInterfaceList, Entries) + (SIZE_T)classes->Count * sizeof(DeviceInterfaceEntry);
    DeviceInterfaceList *list = (DeviceInterfaceList *)AllocateZeroedPool(bytes, FRAMEWORK_POOL_TAG);
    if (list == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < classes->Count; ++i) {
        DeviceInterfaceEntry *entry = &list->Entries[i];
        NTSTATUS status = registerInterface(context->PhysicalDeviceObject, classes->Classes[i], NULL, &entry->LinkName);
        if (NT_SUCCESS(status)) {
            status = setState(&entry->LinkName, TRUE);
        }
        if (!NT_SUCCESS(status)) {
            // Leave nothing of a partial registration behind: the interfaces
            // enabled so far are disabled again.
            FreeInterfaceLink(entry);
            DisableAndFreeList(list, i, setState);
            return status;
        }
        entry->Class = classes->Classes[i];
    }
    list->Count = classes->Count;
    context->Interfaces = list;
    return STATUS_SUCCESS;
}

NTSTATUS DisableDeviceInterfaces(PDEVICE_OBJECT DeviceObject)
{
    TQWH_IO_SET_DEVICE_INTERFACE_STATE setState = FindIoSetDeviceInterfaceState();
    if (setState == NULL) {
        return STATUS_SUCCESS;
    }
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->Interfaces == NULL) {
        return STATUS_SUCCESS;
    }
    DeviceInterfaceList *list = context->Interfaces;
    context->Interfaces = NULL;
    return DisableAndFreeList(list, list->Count, setState);
}
