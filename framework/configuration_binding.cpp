// Configuring a started device: the tree is built once, then a configuration
// is chosen and bound to the first interface class of the driver's
// personality that accepts one of its alternate settings.
#include "configuration.h"

NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL)
        return STATUS_INVALID_PARAMETER;
    if (Context->Configuration == NULL) {
        NTSTATUS Status = STATUS_UNSUCCESSFUL;
        Context->Configuration = BuildConfigurationTree(DeviceObject, Context, &Status);
        if (Context->Configuration == NULL)
            return NT_SUCCESS(Status) ? STATUS_UNSUCCESSFUL : Status;
    }
    if (Context->Personality != NULL && Context->Personality->ConfigurationChoice != NULL)
        return Context->Personality->ConfigurationChoice(Context);
    return ChooseDefaultConfiguration(DeviceObject);
}

NTSTATUS ChooseDefaultConfiguration(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Context->Configuration == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS Status = STATUS_DEVICE_CONFIGURATION_ERROR;
    // The Configuration value is a 1-based position in the list, not a
    // bConfigurationValue.
    if (Context->Parameters != NULL && Context->Parameters->Rows[ParamConfiguration].Present) {
        Status = BindConfiguration(DeviceObject, Context->Parameters->Rows[ParamConfiguration].Value);
        if (NT_SUCCESS(Status))
            return Status;
    }
    for (ULONG Position = 1; Position <= Context->Configuration->ConfigurationCount; Position++) {
        Status = BindConfiguration(DeviceObject, Position);
        if (NT_SUCCESS(Status))
            break;
    }
    return Status;
}

const InterfaceBinding *FindInterfaceClass(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Context->Personality == NULL || Context->Personality->InterfaceBindings == NULL ||
        Setting == NULL)
        return NULL;
    const PUSB_INTERFACE_DESCRIPTOR Descriptor = Setting->InterfaceDescriptor;
    for (const InterfaceBinding *Entry = Context->Personality->InterfaceBindings; Entry->ClassOps != NULL; Entry++) {
        if (Entry->Probe != NULL) {
            if (NT_SUCCESS(Entry->Probe(Context, Entry, Setting)))
                return Entry;
            continue;
        }
        const InterfaceClassOps *Class = Entry->ClassOps;
        if (Descriptor->bInterfaceClass == Class->InterfaceClass &&
            (Class->InterfaceSubClass < 0 || Descriptor->bInterfaceSubClass == (ULONG)Class->InterfaceSubClass) &&
            (Class->InterfaceProtocol < 0 || Descriptor->bInterfaceProtocol == (ULONG)Class->InterfaceProtocol))
            return Entry;
    }
    return NULL;
}

NTSTATUS BindConfiguration(PDEVICE_OBJECT DeviceObject, ULONG Position)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Context->Configuration == NULL || Position == 0)
        return STATUS_UNSUCCESSFUL;
    ConfigurationTree *Tree = Context->Configuration;
    if (IsListEmpty(&Tree->Configurations))
        return STATUS_UNSUCCESSFUL;

    // The n-th node, or the last one when n exceeds the count.
    PLIST_ENTRY Entry = Tree->Configurations.Flink;
    for (ULONG Index = 1; Index < Position && Entry->Flink != &Tree->Configurations; Index++)
        Entry = Entry->Flink;
    ConfigurationNode *Node = CONTAINING_RECORD(Entry, ConfigurationNode, Link);
    if (IsListEmpty(&Node->Interfaces))
        return STATUS_UNSUCCESSFUL;

    Context->ActiveConfigurationDescriptor = Node->Descriptor;
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    for (PLIST_ENTRY InterfaceEntry = Node->Interfaces.Flink; InterfaceEntry != &Node->Interfaces;
         InterfaceEntry = InterfaceEntry->Flink) {
        InterfaceNode *Interface = CONTAINING_RECORD(InterfaceEntry, InterfaceNode, Link);
        for (PLIST_ENTRY SettingEntry = Interface->AltSettings.Flink; SettingEntry != &Interface->AltSettings;
             SettingEntry = SettingEntry->Flink) {
            AltSettingNode *Setting = CONTAINING_RECORD(SettingEntry, AltSettingNode, Link);
            const InterfaceBinding *Binding = FindInterfaceClass(DeviceObject, Setting);
            if (Binding == NULL)
                continue;
            const InterfaceClassOps *Class = Binding->ClassOps;
            if (Class->Operations.Create == NULL)
                continue;
            PVOID ClassObject = NULL;
            Status = Class->Operations.Create(DeviceObject, Setting, &ClassObject);
            if (!NT_SUCCESS(Status))
                continue;
            if (Binding->Attach != NULL)
                Status = Binding->Attach(Context, Binding, Setting);
            Context->BoundBinding = Binding;
            Context->BoundClass = Class;
            Context->ClassObject = ClassObject;
            if (!NT_SUCCESS(Status)) {
                if (Class->Operations.Destroy != NULL)
                    Class->Operations.Destroy(DeviceObject);
                // A destroy operation that left the object behind.
                if (Context->ClassObject != NULL)
                    ExFreePool(Context->ClassObject);
                Context->BoundBinding = NULL;
                Context->BoundClass = NULL;
                Context->ClassObject = NULL;
                continue;
            }
            if (Tree->SelectedConfiguration != NULL)
                Tree->SelectedConfiguration->BoundInterface = Interface;
            return Status;
        }
    }
    Context->ActiveConfigurationDescriptor = NULL;
    return Status;
}
