// The ConfigurationTree: built once per device from its descriptors, one node
// per configuration, interface number, alternate setting and endpoint, and
// freed with the device.
#include "configuration.h"
#include "framework_internal.h"

// Builds a device's tree of configurations, interfaces, alternate settings and pipes from its
// descriptors, and frees it again. BuildConfigurationTree reads the device descriptor, then builds
// one configuration after another, each level making and linking the nodes below it; a failure at
// one level undoes the work, so no partial tree is returned. Setting and pipe nodes point into the
// configuration node's Descriptor, which must outlive them and is freed after them. The methods
// that free a node do not unlink it, so it must be off its list before the call.
static PVOID AllocateRecord(SIZE_T Size)
{
    return AllocateZeroedPool(Size, FRAMEWORK_POOL_TAG);
}

static VOID FreeIfPresent(PVOID Memory)
{
    if (Memory != NULL) {
        ExFreePool(Memory);
    }
}

// Walks the descriptors after the interface descriptor, up to the next interface descriptor or the
// end, and makes a pipe node for each endpoint. The finished setting is on no list yet and belongs
// to the caller; on failure *Result is NULL and everything made here is freed.
static NTSTATUS BuildAltSettingNode(InterfaceNode *Owner, PUSB_INTERFACE_DESCRIPTOR Descriptor, AltSettingNode **Result)
{
    *Result = NULL;
    AltSettingNode *setting = (AltSettingNode *)AllocateRecord(sizeof(AltSettingNode));
    if (setting == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    setting->Owner = Owner;
    setting->InterfaceDescriptor = Descriptor;
    setting->AlternateSetting = Descriptor->bAlternateSetting;
    setting->NumberOfEndpoints = Descriptor->bNumEndpoints;
    InitializeListHead(&setting->Pipes);

    const USB_CONFIGURATION_DESCRIPTOR *configuration = Owner->Owner->Descriptor;
    ULONG pipeCount = 0;
    for (PUSB_COMMON_DESCRIPTOR next = NextDescriptorOfType(configuration, Descriptor, -1);
         next != NULL && next->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE;
         next = NextDescriptorOfType(configuration, next, -1)) {
        if (next->bDescriptorType != USB_ENDPOINT_DESCRIPTOR_TYPE) {
            continue;
        }
        // An endpoint descriptor is at least 7 bytes long, so a shorter one ends the walk; the
        // count test below then refuses a setting that is still short of endpoints.
        if (next->bLength <= 6) {
            break;
        }
        PipeNode *pipe = (PipeNode *)AllocateRecord(sizeof(PipeNode));
        PUSBD_PIPE_INFORMATION information = (PUSBD_PIPE_INFORMATION)AllocateRecord(sizeof(USBD_PIPE_INFORMATION));
        // Both are allocated before either is tested, so one may exist without the other. Neither
        // hangs on the setting yet, and FreeAltSettingNode would miss them.
        if (pipe == NULL || information == NULL) {
            FreeIfPresent(pipe);
            FreeIfPresent(information);
            FreeAltSettingNode(NULL, setting);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        pipe->Owner = setting;
        pipe->EndpointDescriptor = (PUSB_ENDPOINT_DESCRIPTOR)next;
        pipe->Index = pipeCount++;
        pipe->PipeInformation = information;
        pipe->RequestedMaximumTransferSize = PIPE_TRANSFER_SIZE_DEFAULT;
        InsertTailList(&setting->Pipes, &pipe->Link);
    }
    // A bNumEndpoints of 2 with one endpoint found, or with three, refuses the setting, since
    // request sizes are worked out from NumberOfEndpoints and pipes are looked up by index.
    if (pipeCount != setting->NumberOfEndpoints) {
        FreeAltSettingNode(NULL, setting);
        return STATUS_UNSUCCESSFUL;
    }
    *Result = setting;
    return STATUS_SUCCESS;
}

// Inserts the setting in ascending bAlternateSetting order; a number that is
// there already is refused.
static BOOLEAN InsertAltSettingSorted(InterfaceNode *Interface, AltSettingNode *Setting)
{
    PLIST_ENTRY entry = Interface->AltSettings.Flink;
    for (; entry != &Interface->AltSettings; entry = entry->Flink) {
        AltSettingNode *existing = CONTAINING_RECORD(entry, AltSettingNode, Link);
        if (existing->AlternateSetting == Setting->AlternateSetting) {
            return FALSE;
        }
        if (existing->AlternateSetting > Setting->AlternateSetting) {
            break;
        }
    }
    // Insert before Entry (the list head when the new setting is the largest).
    InsertTailList(entry, &Setting->Link);
    return TRUE;
}

// Searches from the start of the descriptor block, so settings of this number are gathered even
// when other interfaces stand between them. One bad or duplicate setting refuses the whole
// interface, which is then freed here.
static NTSTATUS BuildInterfaceNode(DeviceContext *Context, ConfigurationNode *Owner, ULONG InterfaceNumber,
                                   ULONG Position, InterfaceNode **Result)
{
    *Result = NULL;
    InterfaceNode *interfaceNode = (InterfaceNode *)AllocateRecord(sizeof(InterfaceNode));
    if (interfaceNode == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    interfaceNode->Owner = Owner;
    interfaceNode->InterfaceNumber = InterfaceNumber;
    interfaceNode->Position = Position;
    InitializeListHead(&interfaceNode->AltSettings);

    NTSTATUS status = STATUS_SUCCESS;
    for (PUSB_INTERFACE_DESCRIPTOR descriptor =
             NextInterfaceDescriptor(Owner->Descriptor, NULL, (LONG)InterfaceNumber, -1);
         descriptor != NULL;
         descriptor = NextInterfaceDescriptor(Owner->Descriptor, descriptor, (LONG)InterfaceNumber, -1)) {
        AltSettingNode *setting;
        status = BuildAltSettingNode(interfaceNode, descriptor, &setting);
        if (!NT_SUCCESS(status)) {
            break;
        }
        if (!InsertAltSettingSorted(interfaceNode, setting)) {
            // The refused setting is on no list, so FreeInterfaceNode below would not reach it.
            FreeAltSettingNode(NULL, setting);
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        interfaceNode->AltSettingCount++;
        // One setting with the placeholder class, subclass and protocol marks the whole interface,
        // and only while the context's mode is on.
        if (Context->PlaceholderInterfaceMode != 0 && descriptor->bInterfaceClass == PLACEHOLDER_INTERFACE_CLASS &&
            descriptor->bInterfaceSubClass == PLACEHOLDER_INTERFACE_SUBCLASS &&
            descriptor->bInterfaceProtocol == PLACEHOLDER_INTERFACE_PROTOCOL) {
            interfaceNode->Placeholder = 1;
        }
    }
    // The list is sorted, so its head alone tells whether setting 0 exists; the selection code
    // takes the head as the setting that a new configuration starts with.
    if (NT_SUCCESS(status) &&
        (IsListEmpty(&interfaceNode->AltSettings) ||
         CONTAINING_RECORD(interfaceNode->AltSettings.Flink, AltSettingNode, Link)->AlternateSetting != 0)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        FreeInterfaceNode(NULL, interfaceNode);
        return status;
    }
    *Result = interfaceNode;
    return STATUS_SUCCESS;
}

static NTSTATUS BuildConfigurationNode(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, ConfigurationTree *Tree,
                                       ULONG Index, ConfigurationNode **Result)
{
    *Result = NULL;
    PUSB_CONFIGURATION_DESCRIPTOR descriptor;
    NTSTATUS status = ReadConfigurationDescriptor(DeviceObject, Index, &descriptor);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    ConfigurationNode *node = (ConfigurationNode *)AllocateRecord(sizeof(ConfigurationNode));
    if (node == NULL) {
        ExFreePool(descriptor);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    node->Tree = Tree;
    node->Descriptor = descriptor;
    node->ConfigurationValue = descriptor->bConfigurationValue;
    node->InterfaceCount = descriptor->bNumInterfaces;
    InitializeListHead(&node->Interfaces);

    // Each configuration decides in turn, so the last one's attributes stand.
    if (Context->AllowRemoteWakeup != 0 && (descriptor->bmAttributes & USB_CONFIG_REMOTE_WAKEUP) != 0) {
        Context->WakeEnabled = 1;
        Context->MapThroughCapabilities = 1;
    } else {
        Context->WakeEnabled = 0;
    }

    const VOID *position = NULL;
    for (ULONG slot = 0; slot < node->InterfaceCount && NT_SUCCESS(status); slot++) {
        // Each slot takes the next descriptor with alternate setting 0 after the last one used,
        // whatever its interface number. Position therefore follows descriptor order: interfaces 2
        // and 0, listed in that order, get positions 0 and 1.
        PUSB_INTERFACE_DESCRIPTOR first = NextInterfaceDescriptor(descriptor, position, -1, 0);
        if (first == NULL) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        InterfaceNode *interfaceNode;
        status = BuildInterfaceNode(Context, node, first->bInterfaceNumber, slot, &interfaceNode);
        if (NT_SUCCESS(status)) {
            InsertTailList(&node->Interfaces, &interfaceNode->Link);
        }
        position = first;
    }
    // A first setting beyond bNumInterfaces means the count is wrong.
    if (NT_SUCCESS(status) && NextInterfaceDescriptor(descriptor, position, -1, 0) != NULL) {
        status = STATUS_UNSUCCESSFUL;
    }

    // The node already owns the descriptor and the interfaces linked so far, so this one call
    // frees all of it.
    if (!NT_SUCCESS(status)) {
        FreeConfigurationNode(DeviceObject, node);
        return status;
    }
    *Result = node;
    return STATUS_SUCCESS;
}

NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The descriptor is read once and kept in the context; the tree borrows the pointer and does
    // not free it.
    if (context->DeviceDescriptor != NULL) {
        return STATUS_SUCCESS;
    }

    PURB urb = (PURB)AllocateRecord(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    PUCHAR reply = (PUCHAR)AllocateRecord(sizeof(USB_DEVICE_DESCRIPTOR));
    if (urb == NULL || reply == NULL) {
        FreeIfPresent(urb);
        FreeIfPresent(reply);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                 reply, NULL, sizeof(USB_DEVICE_DESCRIPTOR), NULL);
    NTSTATUS status = TQUSB_CallUSBD_UnStall(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        // The reply buffer starts zeroed, so the end of a short reply would pass for real fields;
        // fewer than 18 bytes is a failure.
        if (urb->UrbControlDescriptorRequest.TransferBufferLength < sizeof(USB_DEVICE_DESCRIPTOR)) {
            status = STATUS_UNSUCCESSFUL;
        } else if (reply[0] == 0) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            // The copy keeps all 18 bytes that were read, whatever bLength
            // claims: more would read past the reply, fewer would leave a
            // short record that is later read as a whole one.
            PUSB_DEVICE_DESCRIPTOR copy = (PUSB_DEVICE_DESCRIPTOR)AllocateRecord(sizeof(USB_DEVICE_DESCRIPTOR));
            if (copy == NULL) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlCopyMemory(copy, reply, sizeof(USB_DEVICE_DESCRIPTOR));
                context->DeviceDescriptor = copy;
            }
        }
    }
    ExFreePool(urb);
    ExFreePool(reply);
    return status;
}

// Index counts from 1 and the device is asked for Index - 1, so 0 is refused: it would wrap to
// 255.
NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject, ULONG Index,
                                     PUSB_CONFIGURATION_DESCRIPTOR *Descriptor)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || Descriptor == NULL || Index == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *Descriptor = NULL;

    PURB urb = (PURB)AllocateRecord(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The reply's buffer is zero-filled, so bytes the device did not send
    // read as zero lengths, which the rewrite rejects.
    ULONG size = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    PUSB_CONFIGURATION_DESCRIPTOR read = NULL;
    NTSTATUS status;
    // The first read asks for the 9-byte header; if its wTotalLength says 32, the second asks for
    // 32 bytes. Another round follows only when the reply claims more than was asked for, so size
    // grows each time and the 16-bit field bounds it.
    for (;;) {
        read = (PUSB_CONFIGURATION_DESCRIPTOR)AllocateRecord(size);
        if (read == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // The URB still holds the previous round's reply, so it is cleared before it is built
        // again.
        RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
        UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_CONFIGURATION_DESCRIPTOR_TYPE, (UCHAR)(Index - 1), 0, read, NULL, size, NULL);
        status = TQUSB_CallUSBD_UnStall(DeviceObject, urb);
        if (!NT_SUCCESS(status) || read->wTotalLength <= size) {
            break;
        }
        size = read->wTotalLength;
        ExFreePool(read);
        read = NULL;
    }
    ExFreePool(urb);

    if (NT_SUCCESS(status)) {
        status = RewriteConfigurationDescriptor(Descriptor, context, read, context->PlaceholderInterfaceMode != 0);
    }
    FreeIfPresent(read);
    return status;
}

// Returns a whole tree or NULL, with the reason in Status when the caller gives one. A device that
// reports no configurations still gets a tree, with an empty list.
ConfigurationTree *BuildConfigurationTree(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, NTSTATUS *Status)
{
    NTSTATUS local;
    NTSTATUS *result = Status != NULL ? Status : &local;
    if (Context == NULL) {
        *result = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    ConfigurationTree *tree = (ConfigurationTree *)AllocateRecord(sizeof(ConfigurationTree));
    if (tree == NULL) {
        *result = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    InitializeListHead(&tree->Configurations);
    tree->DeviceObject = DeviceObject;

    *result = ReadDeviceDescriptor(DeviceObject);
    if (!NT_SUCCESS(*result)) {
        ExFreePool(tree);
        return NULL;
    }
    tree->DeviceDescriptor = Context->DeviceDescriptor;
    tree->ConfigurationCount = Context->DeviceDescriptor->bNumConfigurations;

    for (ULONG index = 1; index <= tree->ConfigurationCount; index++) {
        ConfigurationNode *node;
        *result = BuildConfigurationNode(DeviceObject, Context, tree, index, &node);
        if (!NT_SUCCESS(*result)) {
            // FreeConfigurationTree empties the tree but leaves the structure's own memory, so
            // that is freed separately.
            FreeConfigurationTree(DeviceObject, tree);
            ExFreePool(tree);
            return NULL;
        }
        InsertTailList(&tree->Configurations, &node->Link);
    }
    return tree;
}

// The pipe nodes and the kept interface and pipe information go with the setting; the descriptors
// it points to belong to the configuration node. The builders pass a NULL DeviceObject, as this
// work needs none.
VOID FreeAltSettingNode(PDEVICE_OBJECT DeviceObject, AltSettingNode *Node)
{
    if (Node == NULL) {
        return;
    }
    while (!IsListEmpty(&Node->Pipes)) {
        PipeNode *pipe = CONTAINING_RECORD(RemoveHeadList(&Node->Pipes), PipeNode, Link);
        FreeIfPresent(pipe->PipeInformation);
        ExFreePool(pipe);
    }
    FreeIfPresent(Node->InterfaceInformation);
    ExFreePool(Node);
}

VOID FreeInterfaceNode(PDEVICE_OBJECT DeviceObject, InterfaceNode *Node)
{
    if (Node == NULL) {
        return;
    }
    while (!IsListEmpty(&Node->AltSettings)) {
        FreeAltSettingNode(DeviceObject, CONTAINING_RECORD(RemoveHeadList(&Node->AltSettings), AltSettingNode, Link));
    }
    Node->CurrentSetting = NULL;
    FreeIfPresent(Node->AttachedRecord);
    ExFreePool(Node);
}

VOID FreeConfigurationNode(PDEVICE_OBJECT DeviceObject, ConfigurationNode *Node)
{
    if (Node == NULL) {
        return;
    }
    while (!IsListEmpty(&Node->Interfaces)) {
        FreeInterfaceNode(DeviceObject, CONTAINING_RECORD(RemoveHeadList(&Node->Interfaces), InterfaceNode, Link));
    }
    DeviceContext *context = GetDeviceContext(DeviceObject);
    // The context may point to this very descriptor, which is freed below, so that pointer is
    // cleared first; one to another configuration's descriptor stays.
    if (context != NULL && context->ActiveConfigurationDescriptor == Node->Descriptor) {
        context->ActiveConfigurationDescriptor = NULL;
    }
    // SelectInterfaceSetting reads SelectedConfiguration and must find NULL there, not a freed
    // node.
    if (Node->Tree != NULL && Node->Tree->SelectedConfiguration == Node) {
        Node->Tree->SelectedConfiguration = NULL;
    }
    FreeIfPresent(Node->SelectionRecord);
    FreeIfPresent(Node->Descriptor);
    ExFreePool(Node);
}

// Leaves an empty tree, for which a second call finds nothing to free. The tree structure and the
// device descriptor are not freed here.
VOID FreeConfigurationTree(PDEVICE_OBJECT DeviceObject, ConfigurationTree *Tree)
{
    if (Tree == NULL) {
        return;
    }
    while (!IsListEmpty(&Tree->Configurations)) {
        FreeConfigurationNode(DeviceObject,
                              CONTAINING_RECORD(RemoveHeadList(&Tree->Configurations), ConfigurationNode, Link));
    }
    Tree->SelectedConfiguration = NULL;
}
