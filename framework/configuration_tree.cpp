// The ConfigurationTree: built once per device from its descriptors, one node
// per configuration, interface number, alternate setting and endpoint, and
// freed with the device.
#include "configuration.h"
#include "framework_internal.h"

namespace {

PVOID AllocateRecord(SIZE_T Size)
{
    return AllocateZeroedPool(Size, FRAMEWORK_POOL_TAG);
}

VOID FreeIfPresent(PVOID Memory)
{
    if (Memory != NULL)
        ExFreePool(Memory);
}

NTSTATUS BuildAltSettingNode(InterfaceNode *Owner, PUSB_INTERFACE_DESCRIPTOR Descriptor, AltSettingNode **Result)
{
    *Result = NULL;
    AltSettingNode *Setting = (AltSettingNode *)AllocateRecord(sizeof(AltSettingNode));
    if (Setting == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    Setting->Owner = Owner;
    Setting->InterfaceDescriptor = Descriptor;
    Setting->AlternateSetting = Descriptor->bAlternateSetting;
    Setting->NumberOfEndpoints = Descriptor->bNumEndpoints;
    InitializeListHead(&Setting->Pipes);

    const USB_CONFIGURATION_DESCRIPTOR *Configuration = Owner->Owner->Descriptor;
    ULONG PipeCount = 0;
    for (PUSB_COMMON_DESCRIPTOR Next = NextDescriptorOfType(Configuration, Descriptor, -1);
         Next != NULL && Next->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE;
         Next = NextDescriptorOfType(Configuration, Next, -1)) {
        if (Next->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE)
            continue;
        if (Next->bLength <= 6)
            break;
        PipeNode *Pipe = (PipeNode *)AllocateRecord(sizeof(PipeNode));
        PUSBD_PIPE_INFORMATION Information =
            (PUSBD_PIPE_INFORMATION)AllocateRecord(sizeof(USBD_PIPE_INFORMATION));
        if (Pipe == NULL || Information == NULL) {
            FreeIfPresent(Pipe);
            FreeIfPresent(Information);
            FreeAltSettingNode(NULL, Setting);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Pipe->Owner = Setting;
        Pipe->EndpointDescriptor = (PUSB_ENDPOINT_DESCRIPTOR)Next;
        Pipe->Index = PipeCount++;
        Pipe->PipeInformation = Information;
        Pipe->RequestedMaximumTransferSize = PIPE_TRANSFER_SIZE_DEFAULT;
        InsertTailList(&Setting->Pipes, &Pipe->Link);
    }
    if (PipeCount != Setting->NumberOfEndpoints) {
        FreeAltSettingNode(NULL, Setting);
        return STATUS_UNSUCCESSFUL;
    }
    *Result = Setting;
    return STATUS_SUCCESS;
}

// Inserts the setting in ascending bAlternateSetting order; a number that is
// there already is refused.
BOOLEAN InsertAltSettingSorted(InterfaceNode *Interface, AltSettingNode *Setting)
{
    PLIST_ENTRY Entry = Interface->AltSettings.Flink;
    for (; Entry != &Interface->AltSettings; Entry = Entry->Flink) {
        AltSettingNode *Existing = CONTAINING_RECORD(Entry, AltSettingNode, Link);
        if (Existing->AlternateSetting == Setting->AlternateSetting)
            return FALSE;
        if (Existing->AlternateSetting > Setting->AlternateSetting)
            break;
    }
    // Insert before Entry (the list head when the new setting is the largest).
    InsertTailList(Entry, &Setting->Link);
    return TRUE;
}

NTSTATUS BuildInterfaceNode(DeviceContext *Context, ConfigurationNode *Owner, ULONG InterfaceNumber, ULONG Position,
                            InterfaceNode **Result)
{
    *Result = NULL;
    InterfaceNode *Interface = (InterfaceNode *)AllocateRecord(sizeof(InterfaceNode));
    if (Interface == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    Interface->Owner = Owner;
    Interface->InterfaceNumber = InterfaceNumber;
    Interface->Position = Position;
    InitializeListHead(&Interface->AltSettings);

    NTSTATUS Status = STATUS_SUCCESS;
    for (PUSB_INTERFACE_DESCRIPTOR Descriptor =
             NextInterfaceDescriptor(Owner->Descriptor, NULL, (LONG)InterfaceNumber, -1);
         Descriptor != NULL;
         Descriptor = NextInterfaceDescriptor(Owner->Descriptor, Descriptor, (LONG)InterfaceNumber, -1)) {
        AltSettingNode *Setting;
        Status = BuildAltSettingNode(Interface, Descriptor, &Setting);
        if (!NT_SUCCESS(Status))
            break;
        if (!InsertAltSettingSorted(Interface, Setting)) {
            FreeAltSettingNode(NULL, Setting);
            Status = STATUS_UNSUCCESSFUL;
            break;
        }
        Interface->AltSettingCount++;
        if (Context->PlaceholderInterfaceMode != 0 &&
            Descriptor->bInterfaceClass == PLACEHOLDER_INTERFACE_CLASS &&
            Descriptor->bInterfaceSubClass == PLACEHOLDER_INTERFACE_SUBCLASS &&
            Descriptor->bInterfaceProtocol == PLACEHOLDER_INTERFACE_PROTOCOL)
            Interface->Placeholder = 1;
    }
    if (NT_SUCCESS(Status) &&
        (IsListEmpty(&Interface->AltSettings) ||
         CONTAINING_RECORD(Interface->AltSettings.Flink, AltSettingNode, Link)->AlternateSetting != 0))
        Status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(Status)) {
        FreeInterfaceNode(NULL, Interface);
        return Status;
    }
    *Result = Interface;
    return STATUS_SUCCESS;
}

NTSTATUS BuildConfigurationNode(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ConfigurationTree *Tree,
                                ULONG Index, ConfigurationNode **Result)
{
    *Result = NULL;
    PUSB_CONFIGURATION_DESCRIPTOR Descriptor;
    NTSTATUS Status = ReadConfigurationDescriptor(DeviceObject, Index, &Descriptor);
    if (!NT_SUCCESS(Status))
        return Status;

    ConfigurationNode *Node = (ConfigurationNode *)AllocateRecord(sizeof(ConfigurationNode));
    if (Node == NULL) {
        ExFreePool(Descriptor);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Node->Tree = Tree;
    Node->Descriptor = Descriptor;
    Node->ConfigurationValue = Descriptor->bConfigurationValue;
    Node->InterfaceCount = Descriptor->bNumInterfaces;
    InitializeListHead(&Node->Interfaces);

    // Each configuration decides in turn, so the last one's attributes stand.
    if (Context->AllowRemoteWakeup != 0 && (Descriptor->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0) {
        Context->WakeEnabled = 1;
        Context->MapThroughCapabilities = 1;
    } else {
        Context->WakeEnabled = 0;
    }

    const VOID *Position = NULL;
    for (ULONG Slot = 0; Slot < Node->InterfaceCount && NT_SUCCESS(Status); Slot++) {
        PUSB_INTERFACE_DESCRIPTOR First = NextInterfaceDescriptor(Descriptor, Position, -1, 0);
        if (First == NULL) {
            Status = STATUS_UNSUCCESSFUL;
            break;
        }
        InterfaceNode *Interface;
        Status = BuildInterfaceNode(Context, Node, First->bInterfaceNumber, Slot, &Interface);
        if (NT_SUCCESS(Status))
            InsertTailList(&Node->Interfaces, &Interface->Link);
        Position = First;
    }
    // A first setting beyond bNumInterfaces means the count is wrong.
    if (NT_SUCCESS(Status) && NextInterfaceDescriptor(Descriptor, Position, -1, 0) != NULL)
        Status = STATUS_UNSUCCESSFUL;

    if (!NT_SUCCESS(Status)) {
        FreeConfigurationNode(DeviceObject, Node);
        return Status;
    }
    *Result = Node;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL)
        return STATUS_INVALID_PARAMETER;
    if (Context->DeviceDescriptor != NULL)
        return STATUS_SUCCESS;

    PURB Urb = (PURB)AllocateRecord(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    PUCHAR Reply = (PUCHAR)AllocateRecord(sizeof(USB_DEVICE_DESCRIPTOR));
    if (Urb == NULL || Reply == NULL) {
        FreeIfPresent(Urb);
        FreeIfPresent(Reply);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildGetDescriptorRequest(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, Reply, NULL, sizeof(USB_DEVICE_DESCRIPTOR), NULL);
    NTSTATUS Status = TQUSB_CallUSBD_UnStall(DeviceObject, Urb);
    if (NT_SUCCESS(Status)) {
        if (Urb->UrbControlDescriptorRequest.TransferBufferLength < sizeof(USB_DEVICE_DESCRIPTOR)) {
            Status = STATUS_UNSUCCESSFUL;
        } else if (Reply[0] == 0) {
            Status = STATUS_INVALID_PARAMETER;
        } else {
            // The copy keeps all 18 bytes that were read, whatever bLength
            // claims: more would read past the reply, fewer would leave a
            // short record that is later read as a whole one.
            PUSB_DEVICE_DESCRIPTOR Copy = (PUSB_DEVICE_DESCRIPTOR)AllocateRecord(sizeof(USB_DEVICE_DESCRIPTOR));
            if (Copy == NULL) {
                Status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlCopyMemory(Copy, Reply, sizeof(USB_DEVICE_DESCRIPTOR));
                Context->DeviceDescriptor = Copy;
            }
        }
    }
    ExFreePool(Urb);
    ExFreePool(Reply);
    return Status;
}

NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, ULONG Index,
                                     PUSB_CONFIGURATION_DESCRIPTOR *Descriptor)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Descriptor == NULL || Index == 0)
        return STATUS_INVALID_PARAMETER;
    *Descriptor = NULL;

    PURB Urb = (PURB)AllocateRecord(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    if (Urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;

    // The reply's buffer is zero-filled, so bytes the device did not send
    // read as zero lengths, which the rewrite rejects.
    ULONG Size = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    PUSB_CONFIGURATION_DESCRIPTOR Read = NULL;
    NTSTATUS Status;
    for (;;) {
        Read = (PUSB_CONFIGURATION_DESCRIPTOR)AllocateRecord(Size);
        if (Read == NULL) {
            Status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        RtlZeroMemory(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, (UCHAR)(Index - 1), 0, Read, NULL, Size,
                                     NULL);
        Status = TQUSB_CallUSBD_UnStall(DeviceObject, Urb);
        if (!NT_SUCCESS(Status) || Read->wTotalLength <= Size)
            break;
        Size = Read->wTotalLength;
        ExFreePool(Read);
        Read = NULL;
    }
    ExFreePool(Urb);

    if (NT_SUCCESS(Status))
        Status = RewriteConfigurationDescriptor(Descriptor, Context, Read, Context->PlaceholderInterfaceMode != 0);
    FreeIfPresent(Read);
    return Status;
}

ConfigurationTree *BuildConfigurationTree(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, NTSTATUS *Status)
{
    NTSTATUS Local;
    NTSTATUS *Result = Status != NULL ? Status : &Local;
    if (Context == NULL) {
        *Result = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    ConfigurationTree *Tree = (ConfigurationTree *)AllocateRecord(sizeof(ConfigurationTree));
    if (Tree == NULL) {
        *Result = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    InitializeListHead(&Tree->Configurations);
    Tree->DeviceObject = DeviceObject;

    *Result = ReadDeviceDescriptor(DeviceObject);
    if (!NT_SUCCESS(*Result)) {
        ExFreePool(Tree);
        return NULL;
    }
    Tree->DeviceDescriptor = Context->DeviceDescriptor;
    Tree->ConfigurationCount = Context->DeviceDescriptor->bNumConfigurations;

    for (ULONG Index = 1; Index <= Tree->ConfigurationCount; Index++) {
        ConfigurationNode *Node;
        *Result = BuildConfigurationNode(DeviceObject, Context, Tree, Index, &Node);
        if (!NT_SUCCESS(*Result)) {
            FreeConfigurationTree(DeviceObject, Tree);
            ExFreePool(Tree);
            return NULL;
        }
        InsertTailList(&Tree->Configurations, &Node->Link);
    }
    return Tree;
}

VOID FreeAltSettingNode(PDEVICE_OBJECT DeviceObject, AltSettingNode *Node)
{
    if (Node == NULL)
        return;
    while (!IsListEmpty(&Node->Pipes)) {
        PipeNode *Pipe = CONTAINING_RECORD(RemoveHeadList(&Node->Pipes), PipeNode, Link);
        FreeIfPresent(Pipe->PipeInformation);
        ExFreePool(Pipe);
    }
    FreeIfPresent(Node->InterfaceInformation);
    ExFreePool(Node);
}

VOID FreeInterfaceNode(PDEVICE_OBJECT DeviceObject, InterfaceNode *Node)
{
    if (Node == NULL)
        return;
    while (!IsListEmpty(&Node->AltSettings))
        FreeAltSettingNode(DeviceObject, CONTAINING_RECORD(RemoveHeadList(&Node->AltSettings), AltSettingNode, Link));
    Node->CurrentSetting = NULL;
    FreeIfPresent(Node->AttachedRecord);
    ExFreePool(Node);
}

VOID FreeConfigurationNode(PDEVICE_OBJECT DeviceObject, ConfigurationNode *Node)
{
    if (Node == NULL)
        return;
    while (!IsListEmpty(&Node->Interfaces))
        FreeInterfaceNode(DeviceObject, CONTAINING_RECORD(RemoveHeadList(&Node->Interfaces), InterfaceNode, Link));
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context != NULL && Context->ActiveConfigurationDescriptor == Node->Descriptor)
        Context->ActiveConfigurationDescriptor = NULL;
    if (Node->Tree != NULL && Node->Tree->SelectedConfiguration == Node)
        Node->Tree->SelectedConfiguration = NULL;
    FreeIfPresent(Node->SelectionRecord);
    FreeIfPresent(Node->Descriptor);
    ExFreePool(Node);
}

VOID FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, ConfigurationTree *Tree)
{
    if (Tree == NULL)
        return;
    while (!IsListEmpty(&Tree->Configurations))
        FreeConfigurationNode(DeviceObject,
                              CONTAINING_RECORD(RemoveHeadList(&Tree->Configurations), ConfigurationNode, Link));
    Tree->SelectedConfiguration = NULL;
}
