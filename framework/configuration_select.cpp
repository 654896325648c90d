// Configuration and interface selection on the device, with the handles and
// pipe information that the USB stack returns kept in the tree.
#include "configuration.h"
#include "framework_internal.h"

namespace {

const ULONG SelectConfigurationBaseSize = 40; // header, descriptor pointer, handle
const ULONG SelectInterfaceBaseSize = 56;     // header, handle, interface entry without pipes
const ULONG InterfaceEntryBaseSize = 24;
const ULONG PipeEntrySize = sizeof(USBD_PIPE_INFORMATION);

ULONG InterfaceEntrySize(ULONG Pipes)
{
    return InterfaceEntryBaseSize + PipeEntrySize * Pipes;
}

AltSettingNode *FirstSetting(InterfaceNode *Interface)
{
    if (IsListEmpty(&Interface->AltSettings))
        return NULL;
    return CONTAINING_RECORD(Interface->AltSettings.Flink, AltSettingNode, Link);
}

AltSettingNode *FindSetting(InterfaceNode *Interface, ULONG AlternateSetting)
{
    for (PLIST_ENTRY Entry = Interface->AltSettings.Flink; Entry != &Interface->AltSettings; Entry = Entry->Flink) {
        AltSettingNode *Setting = CONTAINING_RECORD(Entry, AltSettingNode, Link);
        if (Setting->AlternateSetting == AlternateSetting)
            return Setting;
    }
    return NULL;
}

InterfaceNode *FindInterface(ConfigurationNode *Node, ULONG InterfaceNumber)
{
    for (PLIST_ENTRY Entry = Node->Interfaces.Flink; Entry != &Node->Interfaces; Entry = Entry->Flink) {
        InterfaceNode *Interface = CONTAINING_RECORD(Entry, InterfaceNode, Link);
        if (Interface->InterfaceNumber == InterfaceNumber)
            return Interface;
    }
    return NULL;
}

PipeNode *PipeAt(AltSettingNode *Setting, ULONG Index)
{
    for (PLIST_ENTRY Entry = Setting->Pipes.Flink; Entry != &Setting->Pipes; Entry = Entry->Flink) {
        PipeNode *Pipe = CONTAINING_RECORD(Entry, PipeNode, Link);
        if (Pipe->Index == Index)
            return Pipe;
    }
    return NULL;
}

ConfigurationNode *FindConfiguration(ConfigurationTree *Tree, ULONG ConfigurationValue)
{
    for (PLIST_ENTRY Entry = Tree->Configurations.Flink; Entry != &Tree->Configurations; Entry = Entry->Flink) {
        ConfigurationNode *Node = CONTAINING_RECORD(Entry, ConfigurationNode, Link);
        if (Node->ConfigurationValue == ConfigurationValue)
            return Node;
    }
    return NULL;
}

// Keeps the setting's copy of the interface information up to date with the
// stack's reply. A copy of the right size is refreshed where it is, so that
// class objects and pipe reports that point into it stay valid; otherwise a
// new copy replaces it.
NTSTATUS KeepInterfaceInformation(AltSettingNode *Setting, const USBD_INTERFACE_INFORMATION *Returned, ULONG Tag)
{
    if (Returned->Length == 0)
        return STATUS_INVALID_PARAMETER;
    if (Setting->InterfaceInformation != NULL && Setting->InterfaceInformation->Length == Returned->Length) {
        RtlCopyMemory(Setting->InterfaceInformation, Returned, Returned->Length);
        return STATUS_SUCCESS;
    }
    PUSBD_INTERFACE_INFORMATION Copy =
        (PUSBD_INTERFACE_INFORMATION)AllocateZeroedPool(Returned->Length, Tag);
    if (Copy == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(Copy, Returned, Returned->Length);
    if (Setting->InterfaceInformation != NULL)
        ExFreePool(Setting->InterfaceInformation);
    Setting->InterfaceInformation = Copy;
    return STATUS_SUCCESS;
}

// Copies the returned pipe information into the setting's pipe nodes, in
// order; only entries that lie inside the returned entry's Length are read.
NTSTATUS StorePipeInformation(AltSettingNode *Setting, const USBD_INTERFACE_INFORMATION *Returned)
{
    for (ULONG Index = 0; Index < Returned->NumberOfPipes; Index++) {
        PipeNode *Pipe = PipeAt(Setting, Index);
        if (Pipe == NULL || Pipe->PipeInformation == NULL || InterfaceEntrySize(Index + 1) > Returned->Length)
            return STATUS_UNSUCCESSFUL;
        RtlCopyMemory(Pipe->PipeInformation, &Returned->Pipes[Index], sizeof(USBD_PIPE_INFORMATION));
    }
    return STATUS_SUCCESS;
}

} // namespace

PURB BuildSelectConfigurationUrb(ConfigurationNode *Node, USHORT *Size)
{
    if (Node == NULL)
        return NULL;
    ULONG Entries = 0;
    for (PLIST_ENTRY Entry = Node->Interfaces.Flink; Entry != &Node->Interfaces; Entry = Entry->Flink) {
        AltSettingNode *Setting = FirstSetting(CONTAINING_RECORD(Entry, InterfaceNode, Link));
        Entries += 1 + (Setting != NULL ? Setting->NumberOfEndpoints : 0);
    }
    ULONG Total = SelectConfigurationBaseSize + PipeEntrySize * Entries;
    if (Total > 0xFFFF)
        return NULL;
    // Never smaller than the request's own record, whose interface entry
    // callers may address even when no interface follows.
    ULONG Allocation = Total < sizeof(struct _URB_SELECT_CONFIGURATION) ? sizeof(struct _URB_SELECT_CONFIGURATION) : Total;
    PURB Urb = (PURB)AllocateZeroedPool(Allocation, FRAMEWORK_POOL_TAG);
    if (Urb == NULL)
        return NULL;

    PUCHAR Cursor = (PUCHAR)&Urb->UrbSelectConfiguration.Interface;
    for (PLIST_ENTRY Entry = Node->Interfaces.Flink; Entry != &Node->Interfaces; Entry = Entry->Flink) {
        InterfaceNode *Interface = CONTAINING_RECORD(Entry, InterfaceNode, Link);
        AltSettingNode *Setting = FirstSetting(Interface);
        ULONG Pipes = Setting != NULL ? Setting->NumberOfEndpoints : 0;
        PUSBD_INTERFACE_INFORMATION Information = (PUSBD_INTERFACE_INFORMATION)Cursor;
        Information->Length = (USHORT)InterfaceEntrySize(Pipes);
        Information->InterfaceNumber = (UCHAR)Interface->InterfaceNumber;
        Information->AlternateSetting = Setting != NULL ? (UCHAR)Setting->AlternateSetting : 0;
        Information->NumberOfPipes = Pipes;
        for (ULONG Index = 0; Index < Pipes; Index++) {
            PipeNode *Pipe = PipeAt(Setting, Index);
            Information->Pipes[Index].MaximumTransferSize =
                Pipe != NULL ? Pipe->RequestedMaximumTransferSize : PIPE_TRANSFER_SIZE_DEFAULT;
            Information->Pipes[Index].PipeFlags = 0;
        }
        Cursor += Information->Length;
    }
    if (Size != NULL)
        *Size = (USHORT)Total;
    return Urb;
}

VOID FillInterfaceInformation(PUSBD_INTERFACE_INFORMATION Entry, AltSettingNode *Setting)
{
    if (Entry == NULL || Setting == NULL)
        return;
    DeviceContext *Context = NULL;
    if (Setting->Owner != NULL && Setting->Owner->Owner != NULL && Setting->Owner->Owner->Tree != NULL)
        Context = GetDeviceContext(Setting->Owner->Owner->Tree->DeviceObject);
    ULONG Pipes = Entry->NumberOfPipes < Setting->NumberOfEndpoints ? Entry->NumberOfPipes : Setting->NumberOfEndpoints;
    for (ULONG Index = 0; Index < Pipes; Index++) {
        PipeNode *Pipe = PipeAt(Setting, Index);
        if (Pipe == NULL)
            break;
        UCHAR Type = Pipe->EndpointDescriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        if (Context != NULL && Context->EnableCR3329 != 0 &&
            (Type == USB_ENDPOINT_TYPE_BULK || Type == USB_ENDPOINT_TYPE_ISOCHRONOUS) &&
            Pipe->RequestedMaximumTransferSize != PIPE_TRANSFER_SIZE_DEFAULT)
            Pipe->RequestedMaximumTransferSize = PIPE_TRANSFER_SIZE_DEFAULT;
        Entry->Pipes[Index].MaximumTransferSize = Pipe->RequestedMaximumTransferSize;
    }
    Entry->Length = (USHORT)InterfaceEntrySize(Setting->NumberOfEndpoints);
    Entry->InterfaceNumber = Setting->InterfaceDescriptor->bInterfaceNumber;
    Entry->AlternateSetting = Setting->InterfaceDescriptor->bAlternateSetting;
}

NTSTATUS StoreSelectedInterface(PDEVICE_OBJECT DeviceObject, InterfaceNode *Interface,
                                PUSBD_INTERFACE_INFORMATION Returned)
{
    if (Interface == NULL || Returned == NULL)
        return STATUS_INVALID_PARAMETER;
    AltSettingNode *Setting = FindSetting(Interface, Returned->AlternateSetting);
    Interface->CurrentSetting = Setting;
    if (Setting == NULL)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS Status = KeepInterfaceInformation(Setting, Returned, FRAMEWORK_STRING_POOL_TAG);
    if (!NT_SUCCESS(Status))
        return Status;
    return StorePipeInformation(Setting, Returned);
}

VOID FixLegacyInterfaceRecord(PDEVICE_OBJECT DeviceObject, USBD_CONFIGURATION_HANDLE Handle,
                              PUSB_CONFIGURATION_DESCRIPTOR Descriptor)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Context->Driver == NULL || Context->Driver->OsVersion != OS_VERSION_LEGACY)
        return;
    if (Handle == NULL || Descriptor == NULL || Descriptor->bNumInterfaces <= 1)
        return;
    PUSB_INTERFACE_DESCRIPTOR First = NextInterfaceDescriptor(Descriptor, NULL, -1, -1);
    if (First == NULL || First->bNumEndpoints != 0)
        return;

    static const UCHAR ConfigurationTag[8] = {'C', 'O', 'N', 'F', 0, 0, 0, 0};
    static const UCHAR InterfaceTag[8] = {'X', 'F', 'A', 'C', 0, 0, 0, 0};
    __try {
        const UCHAR *Record = (const UCHAR *)Handle;
        if (!RtlEqualMemory(Record, ConfigurationTag, sizeof(ConfigurationTag)))
            return;
        PUCHAR InterfaceRecord = (PUCHAR)((PVOID const *)Handle)[2];
        if (InterfaceRecord == NULL ||
            !RtlEqualMemory(InterfaceRecord, InterfaceTag, sizeof(InterfaceTag)) ||
            InterfaceRecord[12] == 0)
            return;
        RtlCopyMemory(InterfaceRecord + 8, First, sizeof(USB_INTERFACE_DESCRIPTOR));
    } __except (EXCEPTION_EXECUTE_HANDLER) {
    }
}

NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject, PUSB_CONFIGURATION_DESCRIPTOR Descriptor)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Descriptor == NULL)
        return STATUS_INVALID_PARAMETER;
    ConfigurationTree *Tree = Context->Configuration;
    if (Tree == NULL)
        return STATUS_UNSUCCESSFUL;
    ConfigurationNode *Node = FindConfiguration(Tree, Descriptor->bConfigurationValue);
    if (Node == NULL)
        return STATUS_UNSUCCESSFUL;

    // A selection that is held already stands for its own configuration
    // only: another configuration is selected on the device anew, so that the
    // device and the tree never disagree.
    if (Context->ConfigurationHandle != NULL && Tree->SelectedConfiguration == Node)
        return STATUS_SUCCESS;

    USHORT Size = 0;
    PURB Urb = BuildSelectConfigurationUrb(Node, &Size);
    if (Urb == NULL)
        return STATUS_NO_MEMORY;
    PUCHAR Cursor = (PUCHAR)&Urb->UrbSelectConfiguration.Interface;
    for (PLIST_ENTRY Entry = Node->Interfaces.Flink; Entry != &Node->Interfaces; Entry = Entry->Flink) {
        PUSBD_INTERFACE_INFORMATION Information = (PUSBD_INTERFACE_INFORMATION)Cursor;
        FillInterfaceInformation(Information, FirstSetting(CONTAINING_RECORD(Entry, InterfaceNode, Link)));
        Cursor += Information->Length;
    }
    Urb->UrbHeader.Length = Size;
    Urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    Urb->UrbSelectConfiguration.ConfigurationDescriptor = Descriptor;

    NTSTATUS Status = TQUSB_CallUSBD_UnStall(DeviceObject, Urb);
    if (NT_SUCCESS(Status) && USBD_ERROR(Urb->UrbHeader.Status)) {
        // A request that came back with a failed USB status selected nothing.
        Status = STATUS_UNSUCCESSFUL;
    } else if (NT_SUCCESS(Status)) {
        Context->ConfigurationHandle = Urb->UrbSelectConfiguration.ConfigurationHandle;
        Tree->SelectedConfiguration = Node;
        FixLegacyInterfaceRecord(DeviceObject, Context->ConfigurationHandle, Descriptor);
        Cursor = (PUCHAR)&Urb->UrbSelectConfiguration.Interface;
        PUCHAR End = (PUCHAR)Urb + Size;
        for (PLIST_ENTRY Entry = Node->Interfaces.Flink; Entry != &Node->Interfaces; Entry = Entry->Flink) {
            PUSBD_INTERFACE_INFORMATION Returned = (PUSBD_INTERFACE_INFORMATION)Cursor;
            if (Cursor + InterfaceEntryBaseSize > End || Returned->Length == 0 || Cursor + Returned->Length > End)
                break;
            StoreSelectedInterface(DeviceObject, CONTAINING_RECORD(Entry, InterfaceNode, Link), Returned);
            Cursor += Returned->Length;
        }
    }
    ExFreePool(Urb);
    return Status;
}

NTSTATUS SelectInterfaceSetting(PDEVICE_OBJECT DeviceObject, ULONG InterfaceNumber, ULONG AlternateSetting)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL)
        return STATUS_INVALID_PARAMETER;
    ConfigurationTree *Tree = Context->Configuration;
    if (Tree == NULL || Tree->SelectedConfiguration == NULL)
        return STATUS_UNSUCCESSFUL;
    InterfaceNode *Interface = FindInterface(Tree->SelectedConfiguration, InterfaceNumber);
    AltSettingNode *Setting = Interface != NULL ? FindSetting(Interface, AlternateSetting) : NULL;
    if (Setting == NULL)
        return STATUS_UNSUCCESSFUL;
    if (Interface->CurrentSetting == Setting)
        return STATUS_SUCCESS;

    AltSettingNode *Current = Interface->CurrentSetting;
    if (Current != NULL) {
        for (PLIST_ENTRY Entry = Current->Pipes.Flink; Entry != &Current->Pipes; Entry = Entry->Flink)
            if (CONTAINING_RECORD(Entry, PipeNode, Link)->Busy)
                return STATUS_DEVICE_BUSY;
    }

    ULONG Size = SelectInterfaceBaseSize + PipeEntrySize * Setting->NumberOfEndpoints;
    ULONG Allocation = Size < sizeof(struct _URB_SELECT_INTERFACE) ? sizeof(struct _URB_SELECT_INTERFACE) : Size;
    PURB Urb = (PURB)AllocateZeroedPool(Allocation, FRAMEWORK_POOL_TAG);
    if (Urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    Urb->UrbHeader.Length = (USHORT)Size;
    Urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    Urb->UrbSelectInterface.ConfigurationHandle = Context->ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION Information = &Urb->UrbSelectInterface.Interface;
    Information->Length = (USHORT)InterfaceEntrySize(Setting->NumberOfEndpoints);
    Information->InterfaceNumber = (UCHAR)InterfaceNumber;
    Information->AlternateSetting = (UCHAR)AlternateSetting;
    Information->NumberOfPipes = Setting->NumberOfEndpoints;
    FillInterfaceInformation(Information, Setting);

    NTSTATUS Status = TQUSB_CallUSBD_UnStall(DeviceObject, Urb);
    if (NT_SUCCESS(Status) && USBD_ERROR(Urb->UrbHeader.Status))
        Status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(Status)) {
        Context->ConfigurationHandle = Urb->UrbSelectInterface.ConfigurationHandle;
        // The previous setting keeps its copy: class objects and pipe reports
        // may still point into it, and it is freed with the tree.
        Status = KeepInterfaceInformation(Setting, Information, FRAMEWORK_POOL_TAG);
        if (NT_SUCCESS(Status))
            Status = StorePipeInformation(Setting, Information);
        if (NT_SUCCESS(Status))
            Interface->CurrentSetting = Setting;
    }
    ExFreePool(Urb);
    return Status;
}
