// Reading a communication-class function out of the configuration: its
// Header and Union descriptors, the interfaces the Union names, the
// configuration selection that covers them, the copy of the configuration
// descriptor the oldest USB stack can take, and the MAC address string of an
// Ethernet function. Every length here comes from the device.
#include "cdc_class_object.h"
#include "serial_internal.h"

#define CS_INTERFACE_DESCRIPTOR_TYPE 0x24
#define CDC_HEADER_SUBTYPE 0x00
#define CDC_UNION_SUBTYPE 0x06
// Each byte from here to the end of the Union names one subordinate interface, so a bLength of 6
// names two of them.
#define CDC_UNION_FIRST_SUBORDINATE 4u
// bcdCDC is the 16-bit field at byte 3.
#define CDC_HEADER_MINIMUM_LENGTH 5u
#define CDC_VERSION_MINIMUM 0x0100u
#define ETHERNET_MAC_INDEX_OFFSET 3u
// The MAC address string: 12 UTF-16 characters after the 2-byte header.
#define MAC_STRING_LENGTH 26u
#define MAC_ADDRESS_BYTES 6u
// The system whose USB stack takes only interface and endpoint descriptors
// after the configuration descriptor.
#define OS_VERSION_INTERFACES_ONLY 1

// The size of an entry with no pipes. It stops short of the Pipes array, so each pipe adds exactly
// one USBD_PIPE_INFORMATION to it.
static const ULONG INTERFACE_ENTRY_BASE_SIZE = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);

// NULL also covers an interface whose list of settings is empty; FillEntry turns that case into an
// entry without pipes.
static AltSettingNode *FirstSettingOf(InterfaceNode *Interface)
{
    if (Interface == NULL || IsListEmpty(&Interface->AltSettings)) {
        return NULL;
    }
    return CONTAINING_RECORD(Interface->AltSettings.Flink, AltSettingNode, Link);
}

// Walks the circular list until it is back at the head. A null node and an unknown number both
// give NULL, which is how ParseCdcFunction learns that the Union names an interface the
// configuration lacks.
static InterfaceNode *InterfaceWithNumber(ConfigurationNode *Node, ULONG InterfaceNumber)
{
    if (Node == NULL) {
        return NULL;
    }
    for (PLIST_ENTRY entry = Node->Interfaces.Flink; entry != &Node->Interfaces; entry = entry->Flink) {
        InterfaceNode *interfaceNode = CONTAINING_RECORD(entry, InterfaceNode, Link);
        if (interfaceNode->InterfaceNumber == InterfaceNumber) {
            return interfaceNode;
        }
    }
    return NULL;
}

// The configuration node of the communication interface, or the tree's
// selected one for an interface without an owner.
static ConfigurationNode *FunctionConfiguration(DeviceContext *Context, const CdcClassObject *Object)
{
    if (Object->CommunicationInterface != NULL && Object->CommunicationInterface->Owner != NULL) {
        return Object->CommunicationInterface->Owner;
    }
    return Context->Configuration != NULL ? Context->Configuration->SelectedConfiguration : NULL;
}

// The search needs the whole configuration descriptor, which is reached from the setting through
// its interface to the configuration node. A setting that is not linked all the way up gives NULL,
// the same result as a descriptor that was not found.
PUSB_COMMON_DESCRIPTOR FindFunctionalDescriptor(AltSettingNode *Setting, LONG DescriptorType, LONG Subtype)
{
    if (Setting == NULL || Setting->Owner == NULL || Setting->Owner->Owner == NULL) {
        return NULL;
    }
    return FindDescriptorInInterface(Setting->Owner->Owner->Descriptor, Setting->InterfaceDescriptor, DescriptorType,
                                     Subtype);
}

// Fills Object from the setting's descriptors and then selects its interfaces. Strict decides what
// a missing, empty or unresolvable Union means: a failure, or a function with no subordinate
// interfaces. A failure after the Header check leaves DeviceObject and CommunicationInterface set
// in Object.
NTSTATUS ParseCdcFunction(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, CdcClassObject *Object, UCHAR Strict)
{
    if (Setting == NULL || Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A Header too short to hold bcdCDC is no Header.
    const UCHAR *header =
        (const UCHAR *)FindFunctionalDescriptor(Setting, CS_INTERFACE_DESCRIPTOR_TYPE, CDC_HEADER_SUBTYPE);
    // The length is tested before bytes 3 and 4 are read. Bytes 0x10 and 0x01 there combine to
    // 0x0110, which passes the minimum of 0x0100.
    if (header == NULL || header[0] < CDC_HEADER_MINIMUM_LENGTH ||
        (ULONG)(header[3] | (header[4] << 8)) < CDC_VERSION_MINIMUM) {
        return STATUS_UNSUCCESSFUL;
    }
    Object->DeviceObject = DeviceObject;
    // Must be set before FunctionConfiguration is called below, since that takes the configuration
    // from this interface's owner.
    Object->CommunicationInterface = Setting->Owner;

    const UCHAR *unionDescriptor =
        (const UCHAR *)FindFunctionalDescriptor(Setting, CS_INTERFACE_DESCRIPTOR_TYPE, CDC_UNION_SUBTYPE);
    ULONG count = 0;
    if (unionDescriptor != NULL) {
        // The comparison protects an unsigned subtraction: a bLength of 3 would wrap to a huge
        // count, and gives 0 instead. A bLength of 7 gives 3.
        count = unionDescriptor[0] > CDC_UNION_FIRST_SUBORDINATE ? unionDescriptor[0] - CDC_UNION_FIRST_SUBORDINATE : 0;
        if (Strict && count == 0) {
            return STATUS_UNSUCCESSFUL;
        }
    } else if (Strict) {
        return STATUS_UNSUCCESSFUL;
    }
    // Keeps the loop below within the limit for Subordinates. Interfaces that a longer Union names
    // beyond it are ignored, in strict mode too.
    if (count > CDC_SUBORDINATE_MAX) {
        count = CDC_SUBORDINATE_MAX;
    }

    DeviceContext *context = GetDeviceContext(DeviceObject);
    ConfigurationNode *node = context != NULL ? FunctionConfiguration(context, Object) : NULL;
    for (ULONG index = 0; index < count; index++) {
        InterfaceNode *subordinate = InterfaceWithNumber(node, unionDescriptor[CDC_UNION_FIRST_SUBORDINATE + index]);
        if (subordinate == NULL) {
            if (Strict) {
                return STATUS_UNSUCCESSFUL;
            }
            // Without Strict, one unknown interface number discards the whole list and not just
            // that entry. Nodes already stored in Subordinates stay there, but a count of 0 keeps
            // them from being used.
            count = 0;
            break;
        }
        Object->Subordinates[index] = subordinate;
    }
    Object->SubordinateCount = count;
    return SelectCdcFunctionInterfaces(DeviceObject, Object);
}

// One interface entry of the selection for the interface's first setting;
// the entry's size follows the setting's endpoints, as the URB builder sized
// it (an interface without settings gets an entry without pipes).
static PUSBD_INTERFACE_INFORMATION FillEntry(PUCHAR *Cursor, PUCHAR End, InterfaceNode *Interface)
{
    // Writes at the cursor and moves it past the entry. When the entry would run past End, nothing
    // is written, the cursor stays where it is and NULL tells the caller to give up.
    AltSettingNode *setting = FirstSettingOf(Interface);
    PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)*Cursor;
    ULONG pipes = setting != NULL ? setting->NumberOfEndpoints : 0;
    // A setting with two endpoints needs the base size plus two pipe records between the cursor
    // and End.
    if (*Cursor + INTERFACE_ENTRY_BASE_SIZE + pipes * sizeof(USBD_PIPE_INFORMATION) > End) {
        return NULL;
    }
    entry->NumberOfPipes = pipes;
    if (setting != NULL) {
        FillInterfaceInformation(entry, setting);
    } else {
        entry->Length = (USHORT)INTERFACE_ENTRY_BASE_SIZE;
        entry->InterfaceNumber = (UCHAR)Interface->InterfaceNumber;
        entry->AlternateSetting = 0;
    }
    *Cursor += entry->Length;
    return entry;
}

// Compares nodes, not interface numbers. SubmitFunctionSelection uses it to pass over the
// interfaces it has already written at the front.
static BOOLEAN IsFunctionInterface(const CdcClassObject *Object, const InterfaceNode *Interface)
{
    if (Interface == Object->CommunicationInterface) {
        return TRUE;
    }
    for (ULONG index = 0; index < Object->SubordinateCount; index++) {
        if (Object->Subordinates[index] == Interface) {
            return TRUE;
        }
    }
    return FALSE;
}

// The next entry of a kept selection, or null past its end.
static PUSBD_INTERFACE_INFORMATION NextEntry(PUCHAR *Cursor, PUCHAR End)
{
    // The fixed part must lie inside the record before Length can be read from it.
    if (*Cursor + INTERFACE_ENTRY_BASE_SIZE > End) {
        return NULL;
    }
    PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)*Cursor;
    // A Length of 0 would leave the cursor in place and keep the caller's search loop on the same
    // entry for good, so anything below the base size ends the walk.
    if (entry->Length < INTERFACE_ENTRY_BASE_SIZE || *Cursor + entry->Length > End) {
        return NULL;
    }
    *Cursor += entry->Length;
    return entry;
}

// The configuration is selected on the device with the function's
// interfaces first (communication interface, then the Union's order), and
// the URB is kept as the record of the selection.
static NTSTATUS SubmitFunctionSelection(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, CdcClassObject *Object,
                                        ConfigurationNode *Node, PURB *Selection)
{
    *Selection = NULL;
    // The builder returns the URB's byte length here. It bounds FillEntry now and later becomes
    // UrbHeader.Length, from which SelectCdcFunctionInterfaces works out where the kept record
    // ends.
    USHORT size = 0;
    PURB urb = BuildSelectConfigurationUrb(Node, &size);
    if (urb == NULL) {
        return STATUS_NO_MEMORY;
    }
    PUCHAR cursor = (PUCHAR)&urb->UrbSelectConfiguration.Interface;
    PUCHAR end = (PUCHAR)urb + size;
    BOOLEAN filled = FillEntry(&cursor, end, Object->CommunicationInterface) != NULL;
    for (ULONG index = 0; filled && index < Object->SubordinateCount; index++) {
        filled = FillEntry(&cursor, end, Object->Subordinates[index]) != NULL;
    }
    // The remaining interfaces follow in list order, so that the request covers the whole
    // configuration and not only this function.
    for (PLIST_ENTRY entry = Node->Interfaces.Flink; filled && entry != &Node->Interfaces; entry = entry->Flink) {
        InterfaceNode *other = CONTAINING_RECORD(entry, InterfaceNode, Link);
        if (!IsFunctionInterface(Object, other)) {
            filled = FillEntry(&cursor, end, other) != NULL;
        }
    }
    const USB_CONFIGURATION_DESCRIPTOR *active = Context->ActiveConfigurationDescriptor;
    if (!filled || active == NULL || active->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        ExFreePool(urb);
        return STATUS_INVALID_PARAMETER;
    }
    PUSB_CONFIGURATION_DESCRIPTOR copy = NULL;
    // The filter can fail after it has allocated, so the copy is freed below whenever it is not
    // null, whatever the status.
    NTSTATUS status = FilterConfigurationDescriptor(&copy, active, PortOsVersion(Context));
    if (NT_SUCCESS(status)) {
        urb->UrbHeader.Length = size;
        urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        urb->UrbSelectConfiguration.ConfigurationDescriptor = copy;
        status = TQUSB_CallUSBD_UnStall(DeviceObject, urb);
        // A request that came back with a failed USB status selected nothing.
        if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        // The URB outlives the copy as the selection record, so it must not keep a pointer to
        // memory that is freed just below.
        urb->UrbSelectConfiguration.ConfigurationDescriptor = NULL;
    }
    if (copy != NULL) {
        ExFreePool(copy);
    }
    // Nothing in the context or the node has changed up to here, so a failed request leaves an
    // earlier selection record in place.
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }
    Context->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    Context->Configuration->SelectedConfiguration = Node;
    // The node owns its record: the old one is freed and the new URB takes its place. The pointer
    // handed back through Selection is only borrowed, and the caller must not free it.
    if (Node->SelectionRecord != NULL) {
        ExFreePool(Node->SelectionRecord);
    }
    Node->SelectionRecord = urb;
    FixLegacyInterfaceRecord(DeviceObject, (USBD_CONFIGURATION_HANDLE)Context->ConfigurationHandle,
                             Context->ActiveConfigurationDescriptor);
    *Selection = urb;
    return STATUS_SUCCESS;
}

// Selects the configuration if that has not been done yet, then stores the resulting entry for
// each of the function's interfaces. Object must already have its CommunicationInterface and
// subordinates filled in, as ParseCdcFunction does.
NTSTATUS SelectCdcFunctionInterfaces(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || Object == NULL || context->Configuration == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PURB selection = NULL;
    // A null handle means that no configuration is selected yet. Otherwise the device is not asked
    // again, and the entries come from the record kept by the earlier selection.
    if (context->ConfigurationHandle == NULL) {
        ConfigurationNode *node = FunctionConfiguration(context, Object);
        if (node == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
        NTSTATUS status = SubmitFunctionSelection(DeviceObject, context, Object, node, &selection);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else {
        ConfigurationNode *selected = context->Configuration->SelectedConfiguration;
        selection = selected != NULL ? selected->SelectionRecord : NULL;
        if (selection == NULL) {
            return STATUS_UNSUCCESSFUL;
        }
    }

    // The function's entries: the communication interface's, then one per
    // subordinate interface in the Union's order.
    PUCHAR cursor = (PUCHAR)&selection->UrbSelectConfiguration.Interface;
    PUCHAR end = (PUCHAR)selection + selection->UrbHeader.Length;
    PUSBD_INTERFACE_INFORMATION entry;
    // Skips entries until the communication interface's number turns up. The cursor then stands
    // just past that entry, where the first subordinate's entry is expected.
    while ((entry = NextEntry(&cursor, end)) != NULL &&
           entry->InterfaceNumber != Object->CommunicationInterface->InterfaceNumber) {
    }
    if (entry == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = StoreSelectedInterface(DeviceObject, Object->CommunicationInterface, entry);
    // Stops at the first failure; interfaces stored before it keep their entries.
    for (ULONG index = 0; NT_SUCCESS(status) && index < Object->SubordinateCount; index++) {
        entry = NextEntry(&cursor, end);
        status = entry != NULL ? StoreSelectedInterface(DeviceObject, Object->Subordinates[index], entry)
                               : STATUS_UNSUCCESSFUL;
    }
    return status;
}

// Walks the descriptors by their own lengths and copies those the system takes. On success the
// caller owns the copy. A malformed descriptor found during the walk also leaves the allocated
// copy in Copy, so the caller has to free it after a failure as well.
NTSTATUS FilterConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Copy,
                                       const USB_CONFIGURATION_DESCRIPTOR *Configuration, ULONG OsVersionCode)
{
    if (Copy == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Copy = NULL;
    if (Configuration == NULL || Configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        Configuration->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG total = Configuration->wTotalLength;
    // The full length is allocated even if descriptors will be left out, since the filtered result
    // can only be the same size or smaller.
    PUCHAR copy = (PUCHAR)AllocatePortPool(total, SERIAL_POOL_TAG);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Copy = (PUSB_CONFIGURATION_DESCRIPTOR)copy;
    const UCHAR *source = (const UCHAR *)Configuration;
    RtlCopyMemory(copy, source, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    ULONG copied = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    for (ULONG offset = sizeof(USB_CONFIGURATION_DESCRIPTOR); offset < total;) {
        // Two bytes must remain before the length and type are read, and then the stated length
        // must fit too. A length of 0 or 1 is refused, as 0 would never advance the offset.
        if (offset + sizeof(USB_COMMON_DESCRIPTOR) > total) {
            return STATUS_INVALID_PARAMETER;
        }
        ULONG length = source[offset];
        UCHAR type = source[offset + 1];
        if (length < sizeof(USB_COMMON_DESCRIPTOR) || offset + length > total) {
            return STATUS_INVALID_PARAMETER;
        }
        // With a 9-byte configuration, a 9-byte interface, a 5-byte class and a 7-byte endpoint
        // descriptor, total is 30. Version code 1 drops the class descriptor and wTotalLength
        // becomes 25; any other code copies all 30 bytes.
        if (OsVersionCode != OS_VERSION_INTERFACES_ONLY || type == USB_INTERFACE_DESCRIPTOR_TYPE ||
            type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
            RtlCopyMemory(copy + copied, source + offset, length);
            copied += length;
        }
        offset += length;
    }
    (*Copy)->wTotalLength = (USHORT)copied;
    return STATUS_SUCCESS;
}

// Lower-case letters give -1 like any other character that is not a digit, so an address written
// with them is refused.
static LONG HexDigitValue(UCHAR Character)
{
    if (Character >= '0' && Character <= '9') {
        return Character - '0';
    }
    if (Character >= 'A' && Character <= 'F') {
        return Character - 'A' + 10;
    }
    return -1;
}

NTSTATUS ReadEthernetMacAddress(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    if (Object == NULL || Object->EthernetDescriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR index = Object->EthernetDescriptor[ETHERNET_MAC_INDEX_OFFSET];
    // In USB descriptors a string index of 0 means that there is no string.
    if (index == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PUCHAR string = GetStringDescriptor(&status, DeviceObject, index, 0);
    if (string == NULL) {
        // A null string must never be reported as success, even if the status says so.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    // The address is put together here first, so a bad digit halfway through leaves
    // Object->MacAddress as it was.
    UCHAR address[MAC_ADDRESS_BYTES];
    // The exact length also bounds the loop: its last pass, i = 5, reads bytes 22 and 24 of the
    // 26.
    status = string[0] == MAC_STRING_LENGTH ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; NT_SUCCESS(status) && i < MAC_ADDRESS_BYTES; i++) {
        // Characters 2i and 2i+1, low bytes of their UTF-16 units.
        LONG high = HexDigitValue(string[2 + 4 * i]);
        LONG low = HexDigitValue(string[2 + 4 * i + 2]);
        if (high < 0 || low < 0) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        // The characters '3' and 'C' give 3 and 12, which make the byte 0x3C.
        address[i] = (UCHAR)((high << 4) | low);
    }
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(Object->MacAddress, address, sizeof(address));
    }
    ExFreePool(string);
    return status;
}
