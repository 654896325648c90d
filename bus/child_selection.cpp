// A child's configuration and interface selections, carried out on the
// composite device's active configuration. A child selects only its own
// function's interfaces; selections of all children run one at a time at
// PASSIVE_LEVEL, since they change the bus device's configuration tree and
// handle.
#include "bus.h"

// An interface entry is 24 bytes plus 24 for each pipe, and the other lengths build on that: 56 is
// the 32-byte select-interface header plus an entry without pipes, and 64 is the 40-byte
// select-configuration header plus the same. They match the 64-bit layout of the structures, where
// handles take 8 bytes.
#define SELECT_CONFIGURATION_HEADER_LENGTH 40
#define SELECT_CONFIGURATION_MINIMUM_LENGTH 64
#define SELECT_INTERFACE_HEADER_LENGTH 32
#define SELECT_INTERFACE_BASE_LENGTH 56
#define INTERFACE_ENTRY_LENGTH 24
#define PIPE_ENTRY_LENGTH 24
#define CLEAR_FEATURE_URB_LENGTH 136

// The pipe entries that lie wholly inside an interface entry's Length.
static ULONG PipesInsideEntry(const USBD_INTERFACE_INFORMATION *Entry)
{
    // The length test keeps the unsigned subtraction from wrapping. An entry of Length 72 that
    // claims 3 pipes yields (72 - 24) / 24 = 2, so the third is never touched; a partial pipe
    // entry at the end does not count.
    ULONG room =
        Entry->Length >= INTERFACE_ENTRY_LENGTH ? (Entry->Length - INTERFACE_ENTRY_LENGTH) / PIPE_ENTRY_LENGTH : 0;
    return Entry->NumberOfPipes < room ? Entry->NumberOfPipes : room;
}

// Searches the record and, recursively, everything below it. This is what confines a child to its
// own function: SelectAlternateSetting refuses an interface not found here.
static BOOLEAN RecordHoldsInterface(const FunctionRecord *Record, const InterfaceNode *Interface)
{
    if (Record->Interface == Interface) {
        return TRUE;
    }
    const FunctionRecord *first = Record->FirstSubRecord;
    if (first == NULL) {
        return FALSE;
    }
    const FunctionRecord *sub = first;
    // Siblings form a ring, so the walk ends on coming back to the first one, not on NULL.
    do {
        if (RecordHoldsInterface(sub, Interface)) {
            return TRUE;
        }
        sub = sub->NextSibling;
    } while (sub != first);
    return FALSE;
}

static AltSettingNode *FindAltSetting(InterfaceNode *Interface, ULONG AlternateSetting)
{
    for (PLIST_ENTRY entry = Interface->AltSettings.Flink; entry != &Interface->AltSettings; entry = entry->Flink) {
        AltSettingNode *setting = CONTAINING_RECORD(entry, AltSettingNode, Link);
        if (setting->AlternateSetting == AlternateSetting) {
            return setting;
        }
    }
    return NULL;
}

static BOOLEAN SettingHasBusyPipe(AltSettingNode *Setting)
{
    // An interface with no current setting has no pipes that could be busy.
    if (Setting == NULL) {
        return FALSE;
    }
    for (PLIST_ENTRY entry = Setting->Pipes.Flink; entry != &Setting->Pipes; entry = entry->Flink) {
        if (CONTAINING_RECORD(entry, PipeNode, Link)->Busy) {
            return TRUE;
        }
    }
    return FALSE;
}

// Sends the setting to the composite device; the tree keeps the stack's
// answer (refreshing the setting's interface information where it is, so
// that what other children and the bus device hold stays valid).
static NTSTATUS SendSelectInterface(PDEVICE_OBJECT BusDevice, DeviceContext *Context, InterfaceNode *Interface,
                                    AltSettingNode *Setting, const USBD_INTERFACE_INFORMATION *Entry)
{
    ULONG pipes = Setting->NumberOfEndpoints;
    // For 3 endpoints this gives 56 + 72 = 128 bytes, while the interface entry inside is 24 + 72
    // = 96; the difference is the 32-byte header.
    ULONG size = SELECT_INTERFACE_BASE_LENGTH + PIPE_ENTRY_LENGTH * pipes;
    // The URB's Length field is a USHORT, so a larger size would be cut off when stored.
    if (size > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    // The declared structure already includes one pipe, so a setting without endpoints (56 bytes)
    // would otherwise get a buffer smaller than the type it is accessed through.
    ULONG allocation = size < sizeof(struct _URB_SELECT_INTERFACE) ? sizeof(struct _URB_SELECT_INTERFACE) : size;
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, allocation, FRAMEWORK_POOL_TAG);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, allocation);
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = Context->ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION information = &urb->UrbSelectInterface.Interface;
    information->Length = (USHORT)(INTERFACE_ENTRY_LENGTH + PIPE_ENTRY_LENGTH * pipes);
    // The interface's own number: the composite device need not number its
    // interfaces by their positions.
    information->InterfaceNumber = (UCHAR)Interface->InterfaceNumber;
    information->AlternateSetting = (UCHAR)Setting->AlternateSetting;
    information->NumberOfPipes = pipes;
    // The pipe count sent comes from the tree; the child's entry may describe fewer pipes and is
    // read only as far as its own Length reaches.
    ULONG childPipes = PipesInsideEntry(Entry);
    ULONG index = 0;
    for (PLIST_ENTRY entry = Setting->Pipes.Flink; entry != &Setting->Pipes && index < pipes;
         entry = entry->Flink, ++index) {
        PipeNode *pipe = CONTAINING_RECORD(entry, PipeNode, Link);
        if (index < childPipes) {
            information->Pipes[index] = Entry->Pipes[index];
            // Remembered before the request is sent, so it stays even if the request fails. A
            // later selection whose entry leaves this pipe out uses it in the branch below.
            pipe->RequestedMaximumTransferSize = Entry->Pipes[index].MaximumTransferSize;
        } else {
            information->Pipes[index].MaximumTransferSize = pipe->RequestedMaximumTransferSize;
        }
    }
    NTSTATUS status = TQUSB_CallUSBD_UnStall(BusDevice, urb);
    // The call can succeed while the URB itself carries an error, so both results are checked
    // before the tree is changed.
    if (NT_SUCCESS(status) && USBD_ERROR(urb->UrbHeader.Status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        // The stack's answer may carry a different handle; ConfigureChild hands the one kept here
        // to the child.
        Context->ConfigurationHandle = urb->UrbSelectInterface.ConfigurationHandle;
        // The information lies inside the URB, so it has to be stored before the URB is freed
        // below.
        status = StoreSelectedInterface(BusDevice, Interface, information);
    }
    ExFreePoolWithTag(urb, FRAMEWORK_POOL_TAG);
    return status;
}

// Selects one interface setting for a child and writes the stack's answer back into the child's
// entry. Both callers hold the selection lock. Only an unknown or foreign interface or setting
// sets the URB status here; for other failures the callers replace a status still pending.
NTSTATUS SelectAlternateSetting(PDEVICE_OBJECT BusDevice, FunctionRecord *Record, PURB ChildUrb,
                                PUSBD_INTERFACE_INFORMATION Entry)
{
    DeviceContext *context = GetDeviceContext(BusDevice);
    if (context == NULL || Record == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    InterfaceNode *interfaceNode = FindInterfaceByNumber(BusDevice, NULL, Entry->InterfaceNumber);
    AltSettingNode *setting = NULL;
    if (interfaceNode != NULL && RecordHoldsInterface(Record, interfaceNode)) {
        setting = FindAltSetting(interfaceNode, Entry->AlternateSetting);
    }
    if (setting == NULL) {
        ChildUrb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    // A setting was found, so interfaceNode is not NULL here. The test comes before the comparison
    // with the current setting, so a busy pipe also refuses a repeated selection of the setting in
    // force.
    if (SettingHasBusyPipe(interfaceNode->CurrentSetting)) {
        return STATUS_DEVICE_BUSY;
    }
    // The setting in force already is not selected again: that would close
    // the pipes other children and the bus device use.
    NTSTATUS status = STATUS_SUCCESS;
    // A current setting without stored information is still sent, because the child's answer is
    // copied from that information.
    if (interfaceNode->CurrentSetting != setting || setting->InterfaceInformation == NULL) {
        status = SendSelectInterface(BusDevice, context, interfaceNode, setting, Entry);
    }
    const USBD_INTERFACE_INFORMATION *returned = setting->InterfaceInformation;
    if (!NT_SUCCESS(status) || returned == NULL) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    USHORT childLength = Entry->Length;
    RtlCopyMemory(Entry, returned, childLength < returned->Length ? childLength : returned->Length);
    // The copy overwrote Length with the stored one. The child's value is put back because
    // SelectEntries steps to the next entry by it.
    Entry->Length = childLength;
    return STATUS_SUCCESS;
}

// Overwrites the first 136 bytes of the caller's URB, so nothing in it survives and it must be at
// least that large. The result is the call's status; the URB's own status is left for the caller
// to read.
NTSTATUS ClearEndpointHalt(PDEVICE_OBJECT DeviceObject, PURB Urb, UCHAR EndpointAddress)
{
    RtlZeroMemory(Urb, CLEAR_FEATURE_URB_LENGTH);
    Urb->UrbHeader.Length = CLEAR_FEATURE_URB_LENGTH;
    Urb->UrbHeader.Function = URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT;
    Urb->UrbControlFeatureRequest.FeatureSelector = USB_FEATURE_ENDPOINT_STALL;
    Urb->UrbControlFeatureRequest.Index = EndpointAddress;
    return TQUSB_CallUSBD(DeviceObject, Urb);
}

// Waits for the selections of the other children; a selection asked for
// above PASSIVE_LEVEL cannot wait and is refused.
static NTSTATUS AcquireSelectionLock(BusExtension *Bus, PURB Urb)
{
    NTSTATUS status = WaitAtPassiveLevel(&Bus->SelectionLock, NULL, "ChildSelection");
    // Compared with STATUS_SUCCESS itself, since a wait can end with another success code without
    // having been satisfied. Such a code is turned into a failure below, so that callers testing
    // NT_SUCCESS do not go on without the lock.
    if (status == STATUS_SUCCESS) {
        return status;
    }
    Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

static VOID ReleaseSelectionLock(BusExtension *Bus)
{
    // Setting the event lets the next selection in. Each path that acquired the lock must come
    // through here, or later selections of the bus's children would wait on.
    KeSetEvent(&Bus->SelectionLock, IO_NO_INCREMENT, FALSE);
}

// Clearing the pointer makes a second call harmless. The pool tag must stay the one
// KeepChildSelection allocates with.
VOID FreeChildSelection(FunctionRecord *Record)
{
    if (Record->SelectedConfiguration != NULL) {
        ExFreePoolWithTag(Record->SelectedConfiguration, FRAMEWORK_STRING_POOL_TAG);
        Record->SelectedConfiguration = NULL;
    }
}

// A per-mode MCPC child configures only while no other child owns the
// interface.
static BOOLEAN NoteMcpcConfiguration(FunctionRecord *Record)
{
    TaModeRecord *modes = ChildModeRecord(Record);
    // Without a mode record there is no shared ownership to respect.
    if (modes == NULL) {
        return TRUE;
    }
    BOOLEAN allowed = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&modes->OwnerLock, &irql);
    // With no owner, only the state is noted, depending on whether this child's start has been
    // counted; OwnerRecord is not set here. The test and the update share one hold of the lock, so
    // the owner cannot change in between for others who take it.
    if (modes->OwnerRecord == NULL) {
        modes->OwnerState = Record->StartCounted ? MCPC_OWNER_CONFIGURED_STARTED : MCPC_OWNER_CONFIGURED_UNSTARTED;
    } else if (modes->OwnerRecord == Record) {
        modes->OwnerState = MCPC_OWNER_CONFIGURED_STARTED;
    } else {
        allowed = FALSE;
    }
    KeReleaseSpinLock(&modes->OwnerLock, irql);
    return allowed;
}

static NTSTATUS KeepChildSelection(FunctionRecord *Record, const USB_CONFIGURATION_DESCRIPTOR *Descriptor)
{
    ULONG length = Descriptor->wTotalLength;
    if (length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PUSB_CONFIGURATION_DESCRIPTOR copy =
        (PUSB_CONFIGURATION_DESCRIPTOR)ExAllocatePoolWithTag(NonPagedPool, length, FRAMEWORK_STRING_POOL_TAG);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(copy, Descriptor, length);
    // The old selection is freed only once the new copy exists, so a failed allocation leaves the
    // child with its previous one.
    FreeChildSelection(Record);
    Record->SelectedConfiguration = copy;
    return STATUS_SUCCESS;
}

// Each interface entry of the URB, selected and its pipes' halts cleared.
static NTSTATUS SelectEntries(BusExtension *Bus, FunctionRecord *Record, PURB Urb)
{
    ULONG length = Urb->UrbHeader.Length;
    ULONG offset = SELECT_CONFIGURATION_HEADER_LENGTH;
    // The subtraction cannot wrap: ConfigureChild requires at least 64 bytes, and each entry is
    // checked against what is left. With Length 136 and entries of 72 and 24, the offset goes 40,
    // 112, 136 and the loop ends. A tail shorter than 24 bytes is ignored.
    while (length - offset >= INTERFACE_ENTRY_LENGTH) {
        PUSBD_INTERFACE_INFORMATION entry = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)Urb + offset);
        if (entry->Length < INTERFACE_ENTRY_LENGTH || entry->Length > length - offset) {
            Urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status = SelectAlternateSetting(Bus->BusFdo, Record, Urb, entry);
        if (!NT_SUCCESS(status)) {
            // Entries already selected stay selected; nothing is rolled back when a later one
            // fails.
            return status;
        }
        // Counted again after the selection, because the entry now holds the stack's answer,
        // including the endpoint addresses used below.
        ULONG pipes = PipesInsideEntry(entry);
        for (ULONG index = 0; index < pipes; ++index) {
            URB clear;
            status = ClearEndpointHalt(Bus->BusFdo, &clear, entry->Pipes[index].EndpointAddress);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        offset += entry->Length;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS ConfigureChild(BusExtension *Bus, FunctionRecord *Record, PURB Urb)
{
    struct _URB_SELECT_CONFIGURATION *request = &Urb->UrbSelectConfiguration;
    ConfigurationNode *configuration = Record->Interface->Owner;
    // A child can only choose the configuration its own interface belongs to, and the URB must
    // have room for at least one interface entry.
    if (configuration == NULL ||
        request->ConfigurationDescriptor->bConfigurationValue != configuration->ConfigurationValue ||
        Urb->UrbHeader.Length < SELECT_CONFIGURATION_MINIMUM_LENGTH) {
        request->ConfigurationHandle = NULL;
        Urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    // Asked before anything is kept or sent, so a refused child leaves its earlier selection and
    // the device's settings as they were.
    if (!NoteMcpcConfiguration(Record)) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_DEVICE_BUSY;
    }
    NTSTATUS status = KeepChildSelection(Record, request->ConfigurationDescriptor);
    if (!NT_SUCCESS(status)) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return status;
    }
    status = SelectEntries(Bus, Record, Urb);
    // Read after the entries are selected, since SendSelectInterface may have replaced the handle.
    request->ConfigurationHandle = Bus->BusContext->ConfigurationHandle;
    if (NT_SUCCESS(status)) {
        Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    } else if (Urb->UrbHeader.Status == USBD_STATUS_PENDING) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
    }
    return status;
}

// Puts the record's interface, then those of its sub-records, back to alternate setting 0,
// stopping at the first failure.
static NTSTATUS ResetRecordInterfaces(PDEVICE_OBJECT BusDevice, FunctionRecord *Record)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Record->Interface != NULL) {
        status = SelectInterfaceSetting(BusDevice, Record->Interface->InterfaceNumber, 0);
    }
    FunctionRecord *first = Record->FirstSubRecord;
    if (!NT_SUCCESS(status) || first == NULL) {
        return status;
    }
    FunctionRecord *sub = first;
    do {
        status = ResetRecordInterfaces(BusDevice, sub);
        sub = sub->NextSibling;
    } while (NT_SUCCESS(status) && sub != first);
    return status;
}

// An unconfigured child also gives up the MCPC interface it owned.
static NTSTATUS UnconfigureChild(BusExtension *Bus, FunctionRecord *Record, PURB Urb)
{
    // The kept selection and the ownership are given up before the reset, so the child counts as
    // unconfigured even if the reset fails and the URB reports an error.
    FreeChildSelection(Record);
    ReleaseMcpcOwnership(Record);
    NTSTATUS status = ResetRecordInterfaces(Bus->BusFdo, Record);
    Urb->UrbSelectConfiguration.ConfigurationHandle = NULL;
    Urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_REQUEST_FAILED;
    return status;
}

NTSTATUS UrbSelectConfiguration(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(CompleteIrp);
    FunctionRecord *record = ChildFunctionRecord(Child);
    BusExtension *bus = ChildBusExtension(Child);
    if (record == NULL || record->Interface == NULL || bus == NULL) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AcquireSelectionLock(bus, Urb);
    // The lock is not held here and the URB status is already set, so there is nothing to release.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A select-configuration request without a descriptor is how a USB driver asks to unconfigure
    // its device.
    if (Urb->UrbSelectConfiguration.ConfigurationDescriptor == NULL) {
        status = UnconfigureChild(bus, record, Urb);
    } else {
        status = ConfigureChild(bus, record, Urb);
    }
    ReleaseSelectionLock(bus);
    return status;
}

NTSTATUS UrbSelectInterface(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(CompleteIrp);
    BusExtension *bus = ChildBusExtension(Child);
    PUSBD_INTERFACE_INFORMATION entry = &Urb->UrbSelectInterface.Interface;
    if (entry->Length < INTERFACE_ENTRY_LENGTH ||
        (ULONG)Urb->UrbHeader.Length - SELECT_INTERFACE_HEADER_LENGTH < entry->Length) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AcquireSelectionLock(bus, Urb);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The entry is updated in place, so the child finds the new pipe information in its own URB.
    // Unlike a configuration selection, this does not clear the pipes' halts.
    status = SelectAlternateSetting(bus->BusFdo, ChildFunctionRecord(Child), Urb, entry);
    ReleaseSelectionLock(bus);
    if (NT_SUCCESS(status)) {
        Urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    } else if (Urb->UrbHeader.Status == USBD_STATUS_PENDING) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
    }
    return status;
}
