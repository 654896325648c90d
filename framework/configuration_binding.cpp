// Configuring a started device: the tree is built once, then a configuration
// is chosen and bound to the first interface class of the driver's
// personality that accepts one of its alternate settings.
#include "configuration.h"

// Builds the device's configuration tree on the first call, keeps it in the device context, and
// then binds one configuration to a class of the driver. The personality's own ConfigurationChoice
// routine decides if there is one; otherwise the default tries the configured position and then
// the list in order. Binding one configuration walks its interfaces and their alternate settings,
// looks up a binding entry for each setting and runs that entry's create and attach routines until
// one setting is accepted. The tree must exist before anything can be bound, and a successful bind
// leaves the entry, class and object in the context.
NTSTATUS ConfigureDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A failed build leaves the pointer null, so a later call builds again; a finished tree is
    // reused.
    if (context->Configuration == NULL) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        context->Configuration = BuildConfigurationTree(DeviceObject, context, &status);
        if (context->Configuration == NULL) {
            // A null tree is never reported as success, even if the builder left a success status.
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        }
    }
    if (context->Personality != NULL && context->Personality->ConfigurationChoice != NULL) {
        return context->Personality->ConfigurationChoice(context);
    }
    return ChooseDefaultConfiguration(DeviceObject);
}

// A configured position that fails to bind is not final: the scan below still tries the whole
// list, that position included. The result is the status of the last attempt.
NTSTATUS ChooseDefaultConfiguration(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->Configuration == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_DEVICE_CONFIGURATION_ERROR;
    // The Configuration value is a 1-based position in the list, not a
    // bConfigurationValue.
    if (context->Parameters != NULL && context->Parameters->Rows[ParamConfiguration].Present) {
        // Zero is refused by BindConfiguration, while a value past the end binds the last
        // configuration: with three in the list, 7 means the third.
        status = BindConfiguration(DeviceObject, context->Parameters->Rows[ParamConfiguration].Value);
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    for (ULONG position = 1; position <= context->Configuration->ConfigurationCount; position++) {
        status = BindConfiguration(DeviceObject, position);
        if (NT_SUCCESS(status)) {
            break;
        }
    }
    return status;
}

// The first matching entry in list order wins, so a narrow entry has to stand before a broader
// one.
const InterfaceBinding *FindInterfaceClass(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->Personality == NULL || context->Personality->InterfaceBindings == NULL ||
        Setting == NULL) {
        return NULL;
    }
    const PUSB_INTERFACE_DESCRIPTOR descriptor = Setting->InterfaceDescriptor;
    for (const InterfaceBinding *entry = context->Personality->InterfaceBindings; entry->ClassOps != NULL; entry++) {
        // A probe routine replaces the class comparison entirely: if it refuses, the search moves
        // to the next entry without looking at the class codes.
        if (entry->Probe != NULL) {
            if (NT_SUCCESS(entry->Probe(context, entry, Setting))) {
                return entry;
            }
            continue;
        }
        const InterfaceClassOps *classOps = entry->ClassOps;
        if (descriptor->bInterfaceClass == classOps->InterfaceClass &&
            (classOps->InterfaceSubClass < 0 || descriptor->bInterfaceSubClass == (ULONG)classOps->InterfaceSubClass) &&
            (classOps->InterfaceProtocol < 0 || descriptor->bInterfaceProtocol == (ULONG)classOps->InterfaceProtocol)) {
            return entry;
        }
    }
    return NULL;
}

// Position counts from 1. Each refusal, whether no entry, no create routine or a failed create or
// attach, moves on to the next setting, and the status returned on failure is that of the last
// create or attach that ran.
NTSTATUS BindConfiguration(PDEVICE_OBJECT DeviceObject, ULONG Position)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->Configuration == NULL || Position == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    ConfigurationTree *tree = context->Configuration;
    if (IsListEmpty(&tree->Configurations)) {
        return STATUS_UNSUCCESSFUL;
    }

    // The n-th node, or the last one when n exceeds the count.
    PLIST_ENTRY entry = tree->Configurations.Flink;
    // Position 2 steps once; position 7 in a list of three steps twice and stops because the next
    // link is the list head.
    for (ULONG index = 1; index < Position && entry->Flink != &tree->Configurations; index++) {
        entry = entry->Flink;
    }
    ConfigurationNode *node = CONTAINING_RECORD(entry, ConfigurationNode, Link);
    if (IsListEmpty(&node->Interfaces)) {
        return STATUS_UNSUCCESSFUL;
    }

    // Set before the probe, create and attach routines run, and cleared again at the end if no
    // setting was bound.
    context->ActiveConfigurationDescriptor = node->Descriptor;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (PLIST_ENTRY interfaceEntry = node->Interfaces.Flink; interfaceEntry != &node->Interfaces;
         interfaceEntry = interfaceEntry->Flink) {
        InterfaceNode *interfaceNode = CONTAINING_RECORD(interfaceEntry, InterfaceNode, Link);
        for (PLIST_ENTRY settingEntry = interfaceNode->AltSettings.Flink; settingEntry != &interfaceNode->AltSettings;
             settingEntry = settingEntry->Flink) {
            AltSettingNode *setting = CONTAINING_RECORD(settingEntry, AltSettingNode, Link);
            const InterfaceBinding *binding = FindInterfaceClass(DeviceObject, setting);
            if (binding == NULL) {
                continue;
            }
            const InterfaceClassOps *classOps = binding->ClassOps;
            if (classOps->Operations.Create == NULL) {
                continue;
            }
            PVOID classObject = NULL;
            status = classOps->Operations.Create(DeviceObject, setting, &classObject);
            if (!NT_SUCCESS(status)) {
                continue;
            }
            if (binding->Attach != NULL) {
                status = binding->Attach(context, binding, setting);
            }
            // Stored even when attach failed, because Destroy receives only the device object and
            // needs the context to reach the class object. Attach itself has already run by now,
            // so it cannot count on these fields.
            context->BoundBinding = binding;
            context->BoundClass = classOps;
            context->ClassObject = classObject;
            if (!NT_SUCCESS(status)) {
                // A Destroy routine that frees the object must also null context->ClassObject, or
                // the check below frees it a second time.
                if (classOps->Operations.Destroy != NULL) {
                    classOps->Operations.Destroy(DeviceObject);
                }
                // A destroy operation that left the object behind.
                if (context->ClassObject != NULL) {
                    ExFreePool(context->ClassObject);
                }
                context->BoundBinding = NULL;
                context->BoundClass = NULL;
                context->ClassObject = NULL;
                continue;
            }
            // The selected configuration is only read here; with none selected, the bound
            // interface is not recorded.
            if (tree->SelectedConfiguration != NULL) {
                tree->SelectedConfiguration->BoundInterface = interfaceNode;
            }
            return status;
        }
    }
    context->ActiveConfigurationDescriptor = NULL;
    return status;
}
