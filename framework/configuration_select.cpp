// Configuration and interface selection on the device, with the handles and
// pipe information that the USB stack returns kept in the tree.
#include "configuration.h"
#include "framework_internal.h"

// Selects configurations and alternate settings on the device by building URBs from the tree's
// nodes and writing the replies back into them. SelectConfiguration fills one request with an
// entry for each interface's first setting, sends it, then walks the returned entries in the same
// order to update the interface nodes. SelectInterfaceSetting needs that result: it works on the
// tree's SelectedConfiguration and sends the handle stored in the device context. Both record a
// new selection only after the call and the URB's own status report success, and keep the reply as
// a copy per setting and a record per pipe node.
static const ULONG SELECT_CONFIGURATION_BASE_SIZE = 40; // header, descriptor pointer, handle
static const ULONG SELECT_INTERFACE_BASE_SIZE = 56;     // header, handle, interface entry without pipes
static const ULONG INTERFACE_ENTRY_BASE_SIZE = 24;
static const ULONG PIPE_ENTRY_SIZE = sizeof(USBD_PIPE_INFORMATION);

// Gives the bytes for one interface entry with its pipes: with 24-byte pipe entries, 2 pipes make
// 24 + 24 * 2 = 72. The result goes into Length, which is also the step from one entry to the
// next.
static ULONG InterfaceEntrySize(ULONG Pipes)
{
    return INTERFACE_ENTRY_BASE_SIZE + PIPE_ENTRY_SIZE * Pipes;
}

// Settings are kept in ascending order and an interface without setting 0 is refused, so on a
// built tree the first one is setting 0; NULL comes back only for an empty list.
static AltSettingNode *FirstSetting(InterfaceNode *Interface)
{
    if (IsListEmpty(&Interface->AltSettings)) {
        return NULL;
    }
    return CONTAINING_RECORD(Interface->AltSettings.Flink, AltSettingNode, Link);
}

static AltSettingNode *FindSetting(InterfaceNode *Interface, ULONG AlternateSetting)
{
    for (PLIST_ENTRY entry = Interface->AltSettings.Flink; entry != &Interface->AltSettings; entry = entry->Flink) {
        AltSettingNode *setting = CONTAINING_RECORD(entry, AltSettingNode, Link);
        if (setting->AlternateSetting == AlternateSetting) {
            return setting;
        }
    }
    return NULL;
}

static InterfaceNode *FindInterface(ConfigurationNode *Node, ULONG InterfaceNumber)
{
    for (PLIST_ENTRY entry = Node->Interfaces.Flink; entry != &Node->Interfaces; entry = entry->Flink) {
        InterfaceNode *interfaceNode = CONTAINING_RECORD(entry, InterfaceNode, Link);
        if (interfaceNode->InterfaceNumber == InterfaceNumber) {
            return interfaceNode;
        }
    }
    return NULL;
}

// Pipe nodes are numbered from 0 in descriptor order, and the callers take that number as the
// position in the Pipes array, so both sides must list the endpoints alike.
static PipeNode *PipeAt(AltSettingNode *Setting, ULONG Index)
{
    for (PLIST_ENTRY entry = Setting->Pipes.Flink; entry != &Setting->Pipes; entry = entry->Flink) {
        PipeNode *pipe = CONTAINING_RECORD(entry, PipeNode, Link);
        if (pipe->Index == Index) {
            return pipe;
        }
    }
    return NULL;
}

static ConfigurationNode *FindConfiguration(ConfigurationTree *Tree, ULONG ConfigurationValue)
{
    for (PLIST_ENTRY entry = Tree->Configurations.Flink; entry != &Tree->Configurations; entry = entry->Flink) {
        ConfigurationNode *node = CONTAINING_RECORD(entry, ConfigurationNode, Link);
        if (node->ConfigurationValue == ConfigurationValue) {
            return node;
        }
    }
    return NULL;
}

// Keeps the setting's copy of the interface information up to date with the
// stack's reply. A copy of the right size is refreshed where it is, so that
// class objects and pipe reports that point into it stay valid; otherwise a
// new copy replaces it.
static NTSTATUS KeepInterfaceInformation(AltSettingNode *Setting, const USBD_INTERFACE_INFORMATION *Returned, ULONG Tag)
{
    if (Returned->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Setting->InterfaceInformation != NULL && Setting->InterfaceInformation->Length == Returned->Length) {
        RtlCopyMemory(Setting->InterfaceInformation, Returned, Returned->Length);
        return STATUS_SUCCESS;
    }
    PUSBD_INTERFACE_INFORMATION copy = (PUSBD_INTERFACE_INFORMATION)AllocateZeroedPool(Returned->Length, Tag);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, Returned, Returned->Length);
    if (Setting->InterfaceInformation != NULL) {
        ExFreePool(Setting->InterfaceInformation);
    }
    Setting->InterfaceInformation = copy;
    return STATUS_SUCCESS;
}

// Copies the returned pipe information into the setting's pipe nodes, in
// order; only entries that lie inside the returned entry's Length are read.
static NTSTATUS StorePipeInformation(AltSettingNode *Setting, const USBD_INTERFACE_INFORMATION *Returned)
{
    for (ULONG index = 0; index < Returned->NumberOfPipes; index++) {
        PipeNode *pipe = PipeAt(Setting, index);
        // The size test comes before the copy. With 24-byte pipe entries, a reply of 48 bytes that
        // claims two pipes stores pipe 0 and then fails at index 1, which needs 72 bytes.
        if (pipe == NULL || pipe->PipeInformation == NULL || InterfaceEntrySize(index + 1) > Returned->Length) {
            return STATUS_UNSUCCESSFUL;
        }
        RtlCopyMemory(pipe->PipeInformation, &Returned->Pipes[index], sizeof(USBD_PIPE_INFORMATION));
    }
    return STATUS_SUCCESS;
}

// Makes two passes over the interfaces: the first adds up the entries to size the request, the
// second lays them out back to back. The caller owns the URB and must free it; NULL stands for a
// NULL node, a request over 65535 bytes or a failed allocation. The header and the descriptor
// pointer are left for the caller to fill.
PURB BuildSelectConfigurationUrb(ConfigurationNode *Node, USHORT *Size)
{
    if (Node == NULL) {
        return NULL;
    }
    ULONG entries = 0;
    for (PLIST_ENTRY entry = Node->Interfaces.Flink; entry != &Node->Interfaces; entry = entry->Flink) {
        AltSettingNode *setting = FirstSetting(CONTAINING_RECORD(entry, InterfaceNode, Link));
        // Each interface counts one unit for its own entry and one per endpoint, which works where
        // a pipe entry is also 24 bytes. One interface with 2 endpoints gives 3 units, so 40 + 24
        // * 3 = 112 bytes.
        entries += 1 + (setting != NULL ? setting->NumberOfEndpoints : 0);
    }
    ULONG total = SELECT_CONFIGURATION_BASE_SIZE + PIPE_ENTRY_SIZE * entries;
    if (total > 0xFFFF) {
        return NULL;
    }
    // Never smaller than the request's own record, whose interface entry
    // callers may address even when no interface follows.
    ULONG allocation =
        total < sizeof(struct _URB_SELECT_CONFIGURATION) ? sizeof(struct _URB_SELECT_CONFIGURATION) : total;
    PURB urb = (PURB)AllocateZeroedPool(allocation, FRAMEWORK_POOL_TAG);
    if (urb == NULL) {
        return NULL;
    }

    PUCHAR cursor = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    for (PLIST_ENTRY entry = Node->Interfaces.Flink; entry != &Node->Interfaces; entry = entry->Flink) {
        InterfaceNode *interfaceNode = CONTAINING_RECORD(entry, InterfaceNode, Link);
        AltSettingNode *setting = FirstSetting(interfaceNode);
        ULONG pipes = setting != NULL ? setting->NumberOfEndpoints : 0;
        PUSBD_INTERFACE_INFORMATION information = (PUSBD_INTERFACE_INFORMATION)cursor;
        information->Length = (USHORT)InterfaceEntrySize(pipes);
        information->InterfaceNumber = (UCHAR)interfaceNode->InterfaceNumber;
        information->AlternateSetting = setting != NULL ? (UCHAR)setting->AlternateSetting : 0;
        information->NumberOfPipes = pipes;
        for (ULONG index = 0; index < pipes; index++) {
            PipeNode *pipe = PipeAt(setting, index);
            information->Pipes[index].MaximumTransferSize =
                pipe != NULL ? pipe->RequestedMaximumTransferSize : PIPE_TRANSFER_SIZE_DEFAULT;
            information->Pipes[index].PipeFlags = 0;
        }
        cursor += information->Length;
    }
    if (Size != NULL) {
        *Size = (USHORT)total;
    }
    return urb;
}

// Refreshes an entry whose NumberOfPipes is already set: transfer sizes come from the pipe nodes,
// Length and the two numbers from the setting. With a NULL setting the entry stays as it was, so
// the Length written by the builder still drives the caller's walk.
VOID FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION Entry, AltSettingNode *Setting)
{
    if (Entry == NULL || Setting == NULL) {
        return;
    }
    DeviceContext *context = NULL;
    if (Setting->Owner != NULL && Setting->Owner->Owner != NULL && Setting->Owner->Owner->Tree != NULL) {
        context = GetDeviceContext(Setting->Owner->Owner->Tree->DeviceObject);
    }
    ULONG pipes = Entry->NumberOfPipes < Setting->NumberOfEndpoints ? Entry->NumberOfPipes : Setting->NumberOfEndpoints;
    for (ULONG index = 0; index < pipes; index++) {
        PipeNode *pipe = PipeAt(Setting, index);
        if (pipe == NULL) {
            break;
        }
        UCHAR type = pipe->EndpointDescriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        // With EnableCR3329 set, bulk and isochronous pipes go back to the default transfer size.
        // The change is written to the pipe node as well, so it lasts beyond this request.
        if (context != NULL && context->EnableCR3329 != 0 &&
            (type == USB_ENDPOINT_TYPE_BULK || type == USB_ENDPOINT_TYPE_ISOCHRONOUS) &&
            pipe->RequestedMaximumTransferSize != PIPE_TRANSFER_SIZE_DEFAULT) {
            pipe->RequestedMaximumTransferSize = PIPE_TRANSFER_SIZE_DEFAULT;
        }
        Entry->Pipes[index].MaximumTransferSize = pipe->RequestedMaximumTransferSize;
    }
    Entry->Length = (USHORT)InterfaceEntrySize(Setting->NumberOfEndpoints);
    Entry->InterfaceNumber = Setting->InterfaceDescriptor->bInterfaceNumber;
    Entry->AlternateSetting = Setting->InterfaceDescriptor->bAlternateSetting;
}

// Looks up the setting by the number in the reply and makes it current before its information is
// stored. A number the tree does not hold leaves CurrentSetting NULL, so a later
// SelectInterfaceSetting sends a request instead of returning early.
NTSTATUS StoreSelectedInterface(PDEVICE_OBJECT DeviceObject, InterfaceNode *Interface,
                                PUSBD_INTERFACE_INFORMATION Returned)
{
    if (Interface == NULL || Returned == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    AltSettingNode *setting = FindSetting(Interface, Returned->AlternateSetting);
    Interface->CurrentSetting = setting;
    if (setting == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = KeepInterfaceInformation(setting, Returned, FRAMEWORK_STRING_POOL_TAG);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return StorePipeInformation(setting, Returned);
}

// On the legacy OS version only, copies the configuration's first interface descriptor into a
// record reached through the configuration handle. It acts when there are several interfaces and
// the first has no endpoints, and leaves the record alone when a check fails.
VOID FixLegacyInterfaceRecord(PDEVICE_OBJECT DeviceObject, USBD_CONFIGURATION_HANDLE Handle,
                              PUSB_CONFIGURATION_DESCRIPTOR Descriptor)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->Driver == NULL || context->Driver->OsVersion != OS_VERSION_LEGACY) {
        return;
    }
    if (Handle == NULL || Descriptor == NULL || Descriptor->bNumInterfaces <= 1) {
        return;
    }
    PUSB_INTERFACE_DESCRIPTOR first = NextInterfaceDescriptor(Descriptor, NULL, -1, -1);
    if (first == NULL || first->bNumEndpoints != 0) {
        return;
    }

    static const UCHAR configurationTag[8] = {'C', 'O', 'N', 'F', 0, 0, 0, 0};
    static const UCHAR interfaceTag[8] = {'X', 'F', 'A', 'C', 0, 0, 0, 0};
    __try {
        const UCHAR *record = (const UCHAR *)Handle;
        if (!RtlEqualMemory(record, configurationTag, sizeof(configurationTag))) {
            return;
        }
        // The interface record is the third pointer-sized slot of the handle's record, 16 bytes in
        // with 8-byte pointers, and is followed only after the first tag has matched.
        PUCHAR interfaceRecord = (PUCHAR)((PVOID const *)Handle)[2];
        // Byte 12 is where a descriptor at offset 8 has its bNumEndpoints, the fifth byte. A zero
        // there already agrees with the first interface, so nothing is copied.
        if (interfaceRecord == NULL || !RtlEqualMemory(interfaceRecord, interfaceTag, sizeof(interfaceTag)) ||
            interfaceRecord[12] == 0) {
            return;
        }
        RtlCopyMemory(interfaceRecord + 8, first, sizeof(USB_INTERFACE_DESCRIPTOR));
    } __except (EXCEPTION_EXECUTE_HANDLER) {
    }
}

NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Descriptor)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || Descriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ConfigurationTree *tree = context->Configuration;
    if (tree == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ConfigurationNode *node = FindConfiguration(tree, Descriptor->bConfigurationValue);
    if (node == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    // A selection that is held already stands for its own configuration
    // only: another configuration is selected on the device anew, so that the
    // device and the tree never disagree.
    if (context->ConfigurationHandle != NULL && tree->SelectedConfiguration == node) {
        return STATUS_SUCCESS;
    }

    USHORT size = 0;
    PURB urb = BuildSelectConfigurationUrb(node, &size);
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    PUCHAR cursor = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    for (PLIST_ENTRY entry = node->Interfaces.Flink; entry != &node->Interfaces; entry = entry->Flink) {
        PUSBD_INTERFACE_INFORMATION information = (PUSBD_INTERFACE_INFORMATION)cursor;
        FillInterfaceInformation(information, FirstSetting(CONTAINING_RECORD(entry, InterfaceNode, Link)));
        cursor += information->Length;
    }
    // Length carries the size in use and not the allocation, which can be larger: a single
    // interface without endpoints uses 40 + 24 = 64 bytes, less than the declared request
    // structure.
    urb->UrbHeader.Length = size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = Descriptor;

    NTSTATUS status = TQUSB_CallUSBD_UnStall(DeviceObject, urb);
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) {
        // A request that came back with a failed USB status selected nothing.
        status = STATUS_UNSUCCESSFUL;
    } else if (NT_SUCCESS(status)) {
        context->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        tree->SelectedConfiguration = node;
        FixLegacyInterfaceRecord(DeviceObject, context->ConfigurationHandle, Descriptor);
        cursor = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
        PUCHAR end = (PUCHAR)urb + size;
        for (PLIST_ENTRY entry = node->Interfaces.Flink; entry != &node->Interfaces; entry = entry->Flink) {
            PUSBD_INTERFACE_INFORMATION returned = (PUSBD_INTERFACE_INFORMATION)cursor;
            // The lengths now come from the reply, so each entry is checked in this order: its
            // fixed part must fit before Length is read, a zero Length would never advance the
            // cursor, and the whole entry must end within the request.
            if (cursor + INTERFACE_ENTRY_BASE_SIZE > end || returned->Length == 0 || cursor + returned->Length > end) {
                break;
            }
            StoreSelectedInterface(DeviceObject, CONTAINING_RECORD(entry, InterfaceNode, Link), returned);
            cursor += returned->Length;
        }
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS SelectInterfaceSetting(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG AlternateSetting)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ConfigurationTree *tree = context->Configuration;
    if (tree == NULL || tree->SelectedConfiguration == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    InterfaceNode *interfaceNode = FindInterface(tree->SelectedConfiguration, InterfaceNumber);
    AltSettingNode *setting = interfaceNode != NULL ? FindSetting(interfaceNode, AlternateSetting) : NULL;
    if (setting == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (interfaceNode->CurrentSetting == setting) {
        return STATUS_SUCCESS;
    }

    AltSettingNode *current = interfaceNode->CurrentSetting;
    if (current != NULL) {
        // A change of setting ends the use of the current setting's pipes, so a single busy one
        // refuses the change before anything is sent.
        for (PLIST_ENTRY entry = current->Pipes.Flink; entry != &current->Pipes; entry = entry->Flink) {
            if (CONTAINING_RECORD(entry, PipeNode, Link)->Busy) {
                return STATUS_DEVICE_BUSY;
            }
        }
    }

    // With 24-byte pipe entries, 2 endpoints give 56 + 48 = 104 bytes. Without endpoints 56 is
    // less than the declared structure, so the structure's size is allocated while Length still
    // says 56.
    ULONG size = SELECT_INTERFACE_BASE_SIZE + PIPE_ENTRY_SIZE * setting->NumberOfEndpoints;
    ULONG allocation = size < sizeof(struct _URB_SELECT_INTERFACE) ? sizeof(struct _URB_SELECT_INTERFACE) : size;
    PURB urb = (PURB)AllocateZeroedPool(allocation, FRAMEWORK_POOL_TAG);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = context->ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION information = &urb->UrbSelectInterface.Interface;
    information->Length = (USHORT)InterfaceEntrySize(setting->NumberOfEndpoints);
    information->InterfaceNumber = (UCHAR)InterfaceNumber;
    information->AlternateSetting = (UCHAR)AlternateSetting;
    // Must be set before FillInterfaceInformation, which would otherwise see zero pipes in the
    // zeroed URB and write no transfer sizes.
    information->NumberOfPipes = setting->NumberOfEndpoints;
    FillInterfaceInformation(information, setting);

    NTSTATUS status = TQUSB_CallUSBD_UnStall(DeviceObject, urb);
    // Success of the call alone is not enough: the URB carries its own USB status, and an error
    // there must leave the tree on the old setting.
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        context->ConfigurationHandle = urb->UrbSelectInterface.ConfigurationHandle;
        // The previous setting keeps its copy: class objects and pipe reports
        // may still point into it, and it is freed with the tree.
        status = KeepInterfaceInformation(setting, information, FRAMEWORK_POOL_TAG);
        if (NT_SUCCESS(status)) {
            status = StorePipeInformation(setting, information);
        }
        // CurrentSetting moves last, so a setting does not become current here without its
        // interface and pipe information stored.
        if (NT_SUCCESS(status)) {
            interfaceNode->CurrentSetting = setting;
        }
    }
    ExFreePool(urb);
    return status;
}
