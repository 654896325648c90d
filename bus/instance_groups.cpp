// Instance groups: the bus devices of tq58bus that share one driver key
// (one device node, while an earlier bus device of it is still being
// removed and a new one was added), so that with MultipleInstancePolicy 0
// only a bus device alone in its group makes children, and the one left
// alone when another goes is told to enumerate them.
#include "bus.h"

// The client identification of the driver-object extension that holds the
// table: the address of this string.
static const char InstanceGroupTag[] = "ZURERU-Instance-Tag";

#define DRIVER_KEY_NAME_BYTE_LIMIT 0xFFFCu // the counted string holds it and two zero bytes

struct InstanceGroupTable {
    InstanceGroup *FirstGroup;
    PDRIVER_OBJECT DriverObject;
    KMUTEX Mutex; // the ring of groups, every group and every member link
};

struct InstanceGroup {
    InstanceGroup *Next;
    InstanceGroup *Previous;
    InstanceGroupTable *Table;
    UNICODE_STRING DriverKeyName;
    BusExtension *FirstMember;
};

InstanceGroupTable *LockInstanceGroups(BusExtension *Bus)
{
    if (Bus == NULL || Bus->BusContext == NULL) {
        return NULL;
    }
    PDRIVER_OBJECT driverObject = Bus->BusContext->DriverObject;
    InstanceGroupTable *table = (InstanceGroupTable *)IoGetDriverObjectExtension(driverObject, (PVOID)InstanceGroupTag);
    if (table == NULL) {
        // AddDevice calls of one driver run one at a time: the creation
        // needs no lock.
        PVOID extension = NULL;
        if (!NT_SUCCESS(IoAllocateDriverObjectExtension(driverObject, (PVOID)InstanceGroupTag,
                                                        sizeof(InstanceGroupTable), &extension))) {
            return NULL;
        }
        table = (InstanceGroupTable *)extension;
        RtlZeroMemory(table, sizeof(*table));
        KeInitializeMutex(&table->Mutex, 0);
        table->DriverObject = driverObject;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        return NULL;
    }
    NTSTATUS status = KeWaitForSingleObject(&table->Mutex, Executive, KernelMode, FALSE, NULL);
    if (!NT_SUCCESS(status)) {
        return NULL;
    }
    return table;
}

static VOID UnlockInstanceGroups(InstanceGroupTable *Table)
{
    KeReleaseMutex(&Table->Mutex, FALSE);
}

// The driver-key name of the bus device's physical device object, in a
// new pool buffer with two zero bytes after the property's.
static NTSTATUS ReadDriverKeyName(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING Name)
{
    ULONG length = 0;
    NTSTATUS status = IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyDriverKeyName, 0, NULL, &length);
    if (length == 0) {
        return NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL ? STATUS_UNSUCCESSFUL : status;
    }
    // A name the counted string cannot hold is no name.
    if (length > DRIVER_KEY_NAME_BYTE_LIMIT) {
        return STATUS_UNSUCCESSFUL;
    }
    PWSTR buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, length + sizeof(WCHAR), FRAMEWORK_POOL_TAG);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(buffer, length + sizeof(WCHAR));
    ULONG read = 0;
    status = IoGetDeviceProperty(PhysicalDeviceObject, DevicePropertyDriverKeyName, length, buffer, &read);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, FRAMEWORK_POOL_TAG);
        return status;
    }
    if (read > length) {
        read = length;
    }
    // The property's length counts its NUL.
    ULONG characters = read / sizeof(WCHAR);
    while (characters != 0 && buffer[characters - 1] == L'\0') {
        --characters;
    }
    Name->Buffer = buffer;
    Name->Length = (USHORT)(characters * sizeof(WCHAR));
    Name->MaximumLength = (USHORT)(length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

static InstanceGroup *FindGroup(InstanceGroupTable *Table, PCUNICODE_STRING DriverKeyName)
{
    InstanceGroup *group = Table->FirstGroup;
    if (group == NULL) {
        return NULL;
    }
    do {
        if (RtlEqualUnicodeString(&group->DriverKeyName, DriverKeyName, TRUE)) {
            return group;
        }
        group = group->Next;
    } while (group != Table->FirstGroup);
    return NULL;
}

NTSTATUS JoinInstanceGroup(BusExtension *Bus)
{
    if (Bus == NULL || Bus->BusContext == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING name = {0, 0, NULL};
    NTSTATUS status = ReadDriverKeyName(Bus->BusContext->PhysicalDeviceObject, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    InstanceGroupTable *table = LockInstanceGroups(Bus);
    if (table == NULL) {
        // Outside every group the bus device would never be alone and,
        // with MultipleInstancePolicy 0, never make a child: the AddDevice
        // fails instead of succeeding with a device that cannot work.
        ExFreePoolWithTag(name.Buffer, FRAMEWORK_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InstanceGroup *group = FindGroup(table, &name);
    if (group != NULL) {
        ExFreePoolWithTag(name.Buffer, FRAMEWORK_POOL_TAG);
        BusExtension *first = group->FirstMember;
        Bus->GroupNext = first;
        Bus->GroupPrev = first->GroupPrev;
        first->GroupPrev->GroupNext = Bus;
        first->GroupPrev = Bus;
        Bus->GroupOfBus = group;
        UnlockInstanceGroups(table);
        return STATUS_SUCCESS;
    }
    group = (InstanceGroup *)ExAllocatePoolWithTag(NonPagedPool, sizeof(InstanceGroup), FRAMEWORK_POOL_TAG);
    if (group == NULL) {
        UnlockInstanceGroups(table);
        ExFreePoolWithTag(name.Buffer, FRAMEWORK_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(group, sizeof(*group));
    group->Table = table;
    group->DriverKeyName = name;
    group->FirstMember = Bus;
    InstanceGroup *firstGroup = table->FirstGroup;
    if (firstGroup == NULL) {
        group->Next = group;
        group->Previous = group;
        table->FirstGroup = group;
    } else {
        group->Next = firstGroup;
        group->Previous = firstGroup->Previous;
        firstGroup->Previous->Next = group;
        firstGroup->Previous = group;
    }
    Bus->GroupOfBus = group;
    Bus->GroupNext = Bus;
    Bus->GroupPrev = Bus;
    UnlockInstanceGroups(table);
    return STATUS_SUCCESS;
}

static VOID FreeGroup(InstanceGroupTable *Table, InstanceGroup *Group)
{
    if (Group->Next == Group) {
        Table->FirstGroup = NULL;
    } else {
        Group->Previous->Next = Group->Next;
        Group->Next->Previous = Group->Previous;
        if (Table->FirstGroup == Group) {
            Table->FirstGroup = Group->Next;
        }
    }
    ExFreePoolWithTag(Group->DriverKeyName.Buffer, FRAMEWORK_POOL_TAG);
    ExFreePoolWithTag(Group, FRAMEWORK_POOL_TAG);
}

VOID LeaveInstanceGroup(BusExtension *Bus)
{
    if (Bus == NULL || Bus->GroupNext == NULL || Bus->GroupOfBus == NULL || Bus->BusContext == NULL) {
        return;
    }
    InstanceGroupTable *table = LockInstanceGroups(Bus);
    if (table == NULL) {
        return;
    }
    InstanceGroup *group = Bus->GroupOfBus;
    BusExtension *alone = NULL;
    if (Bus->GroupNext == Bus) {
        FreeGroup(table, group);
    } else {
        Bus->GroupNext->GroupPrev = Bus->GroupPrev;
        Bus->GroupPrev->GroupNext = Bus->GroupNext;
        if (group->FirstMember == Bus) {
            group->FirstMember = Bus->GroupNext;
        }
        if (group->FirstMember->GroupNext == group->FirstMember) {
            alone = group->FirstMember;
        }
    }
    Bus->GroupNext = NULL;
    Bus->GroupPrev = NULL;
    Bus->GroupOfBus = NULL;
    if (alone != NULL) {
        // Only queues work for the Plug and Play manager.
        IoInvalidateDeviceRelations(alone->BusContext->PhysicalDeviceObject, BusRelations);
    }
    UnlockInstanceGroups(table);
}

BOOLEAN BusIsAloneInGroup(const BusExtension *Bus)
{
    return Bus != NULL && Bus->GroupNext == Bus;
}
