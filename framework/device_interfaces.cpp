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

// Disables every enabled entry and frees each link string, in order; the
// first failure stops the walk. Returns the last status.
static NTSTATUS DisableEntries(DeviceInterfaceList *List, ULONG Count, TQWH_IO_SET_DEVICE_INTERFACE_STATE SetState)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < Count; ++i) {
        DeviceInterfaceEntry *entry = &List->Entries[i];
        if (entry->LinkName.Buffer == NULL) {
            continue;
        }
        status = SetState(&entry->LinkName, FALSE);
        if (!NT_SUCCESS(status)) {
            break;
        }
        FreeInterfaceLink(entry);
    }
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
            // enabled so far are disabled again and every link string freed.
            for (ULONG j = 0; j < i; ++j) {
                setState(&list->Entries[j].LinkName, FALSE);
            }
            for (ULONG j = 0; j <= i; ++j) {
                FreeInterfaceLink(&list->Entries[j]);
            }
            ExFreePoolWithTag(list, FRAMEWORK_POOL_TAG);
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
    NTSTATUS status = DisableEntries(list, list->Count, setState);
    // The list goes in every case; a link string whose interface could not
    // be disabled goes with it rather than being leaked.
    for (ULONG i = 0; i < list->Count; ++i) {
        FreeInterfaceLink(&list->Entries[i]);
    }
    ExFreePoolWithTag(list, FRAMEWORK_POOL_TAG);
    context->Interfaces = NULL;
    return status;
}
