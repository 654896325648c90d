// MCPC interfaces: one function record per (link, mode) pair of the
// interface's mode lists, each with its own copies of the union's data
// interfaces, and the arbitration record that picks the default mode.
#include "bus.h"

// A mode list with its count of modes. A descriptor too short to hold the
// list's header counts as no list.
static PUCHAR FindModeList(const USB_CONFIGURATION_DESCRIPTOR *Configuration, const USB_INTERFACE_DESCRIPTOR *Interface,
                           UCHAR Subtype, UCHAR *Count)
{
    *Count = 0;
    PUCHAR list = FindClassSpecificDescriptor(Configuration, Interface, DESCRIPTOR_TYPE_ANY, Subtype);
    // The list's first byte is its own length. The test keeps the subtraction below from wrapping;
    // a length of exactly the header passes and yields a list with zero modes.
    if (list == NULL || list[0] < MCPC_MODE_LIST_FIRST_MODE_OFFSET) {
        return NULL;
    }
    *Count = (UCHAR)(list[0] - MCPC_MODE_LIST_FIRST_MODE_OFFSET);
    return list;
}

// The union's slave interfaces when every one of them exists, else FALSE.
static BOOLEAN UnionSlavesExist(ConfigurationNode *Configuration, const UCHAR *Union)
{
    // Each byte from the first slave offset up to the descriptor's length is one interface number.
    // A union that ends right at that offset names no slave and passes.
    for (ULONG offset = CDC_UNION_FIRST_SLAVE_OFFSET; offset < Union[0]; ++offset) {
        if (FindInterfaceByNumber(NULL, Configuration, Union[offset]) == NULL) {
            return FALSE;
        }
    }
    return TRUE;
}

// The disabled per-mode copies of every alternate setting of each union
// slave.
static NTSTATUS AddSlaveCopies(ConfigurationNode *Configuration, FunctionRecord *Root, const UCHAR *Union)
{
    // A function without a union has no slaves to copy, which is a success and not an error.
    if (Union == NULL) {
        return STATUS_SUCCESS;
    }
    for (ULONG offset = CDC_UNION_FIRST_SLAVE_OFFSET; offset < Union[0]; ++offset) {
        InterfaceNode *slave = FindInterfaceByNumber(NULL, Configuration, Union[offset]);
        if (slave == NULL) {
            continue;
        }
        // The entries only set the number of passes: the slave node itself is handed over each
        // time. A slave with three alternate settings gives three copies per call, so six for a
        // list of two modes.
        for (PLIST_ENTRY entry = slave->AltSettings.Flink; entry != &slave->AltSettings; entry = entry->Flink) {
            FunctionRecord *copy = AllocateFunctionRecord(Root, slave);
            if (copy == NULL) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // Copies start disabled whatever the per-mode setting is.
            copy->Disabled = 1;
            AppendTopLevelRecord(Root, copy);
        }
    }
    return STATUS_SUCCESS;
}

// The records of one mode list; Primary, when given, is the first one.
static NTSTATUS AddModeRecords(ConfigurationNode *Configuration, FunctionRecord *Root, FunctionRecord **Primary,
                               InterfaceNode *Interface, ULONG Link, const UCHAR *List, UCHAR Count, const UCHAR *Union,
                               ULONG PerModeSetting)
{
    // With a Count of 0 the loop never runs, so a NULL List is accepted then.
    for (ULONG index = 0; index < Count; ++index) {
        // Taking the primary clears the caller's pointer, so it is used once across both lists.
        // With two link-0 modes and one link-1 mode, it carries the first link-0 mode and the
        // other two get new records; with no link-0 modes it is still there for the first link-1
        // mode.
        FunctionRecord *record = *Primary;
        *Primary = NULL;
        if (record == NULL) {
            record = AllocateFunctionRecord(Root, Interface);
            if (record == NULL) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // Without the per-mode setting only the primary can become a child, so the further
            // modes start disabled. The primary's own flag is left as it came.
            record->Disabled = PerModeSetting == 0 ? 1 : 0;
        }
        record->Link = Link;
        record->Mode = List[MCPC_MODE_LIST_FIRST_MODE_OFFSET + index];
        record->OwnsInterface = 0;
        record->PerModeRecord = 1;
        // From here the record belongs to the root's ring. A later failure returns without freeing
        // it.
        AppendTopLevelRecord(Root, record);
        NTSTATUS status = AddSlaveCopies(Configuration, Root, Union);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Disables every top-level record of the interface.
static VOID DisableInterfaceRecords(FunctionRecord *Root, const InterfaceNode *Interface)
{
    // The ring also holds records attached below another record; the parent test leaves those
    // alone.
    for (FunctionRecord *record = Root->NextRecord; record != Root; record = record->NextRecord) {
        if (record->ParentRecord == Root && record->Interface == Interface) {
            record->Disabled = 1;
        }
    }
}

// Consumes Record: a failure before the mode records are built frees it, and afterwards it is
// linked under Root. The caller must not free it in either case. The default mode is chosen last,
// once the arbitration record is attached to the interface.
NTSTATUS BuildMcpcFunctions(ConfigurationNode *Configuration, InterfaceNode **Current, FunctionRecord *Root,
                            FunctionRecord *Record)
{
    InterfaceNode *node = Current != NULL ? *Current : NULL;
    BusExtension *bus = Configuration != NULL && Configuration->Tree != NULL
                            ? GetBusExtension(Configuration->Tree->DeviceObject)
                            : NULL;
    PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor = FirstInterfaceDescriptor(node);
    if (node == NULL || Root == NULL || Record == NULL || bus == NULL || Configuration->Descriptor == NULL ||
        interfaceDescriptor == NULL) {
        if (Record != NULL) {
            FreeFunctionRecord(Record);
        }
        return STATUS_UNSUCCESSFUL;
    }
    const USB_CONFIGURATION_DESCRIPTOR *descriptor = Configuration->Descriptor;
    PUCHAR unionDescriptor = NULL;
    // A record that comes with an association skips the union altogether, so its modes get no
    // slave copies.
    if (Record->Association == NULL) {
        unionDescriptor = FindClassSpecificDescriptor(descriptor, interfaceDescriptor,
                                                      USB_CLASS_SPECIFIC_INTERFACE_TYPE, CDC_UNION_SUBTYPE);
        // A union too short to reach its slave list is treated as absent, while one naming a
        // missing interface fails the whole function.
        if (unionDescriptor != NULL && unionDescriptor[0] < CDC_UNION_FIRST_SLAVE_OFFSET) {
            unionDescriptor = NULL;
        }
        if (unionDescriptor != NULL && !UnionSlavesExist(Configuration, unionDescriptor)) {
            FreeFunctionRecord(Record);
            return STATUS_UNSUCCESSFUL;
        }
    }
    UCHAR link0Count = 0;
    UCHAR link1Count = 0;
    PUCHAR link0List = FindModeList(descriptor, interfaceDescriptor, MCPC_LINK0_MODE_LIST_SUBTYPE, &link0Count);
    PUCHAR link1List = FindModeList(descriptor, interfaceDescriptor, MCPC_LINK1_MODE_LIST_SUBTYPE, &link1Count);
    if (link0Count == 0 && link1Count == 0) {
        // Without modes the interface has no function.
        FreeFunctionRecord(Record);
        return STATUS_UNSUCCESSFUL;
    }
    // An arbitration record left from an earlier build is replaced only after the checks above
    // have passed. Clearing the pointer matters because the steps below can fail before a new
    // record is attached.
    if (node->AttachedRecord != NULL) {
        ExFreePool(node->AttachedRecord);
        node->AttachedRecord = NULL;
    }
    // ApplyPerModeSwitch looks for this mark when a scenario turns per-mode children off: the
    // marked record becomes the owner and the interface's others are disabled.
    Record->PrimaryModeRecord = 1;
    FunctionRecord *primary = Record;
    NTSTATUS status = AddModeRecords(Configuration, Root, &primary, node, 0, link0List, link0Count, unionDescriptor,
                                     bus->PerModeChildrenSetting);
    if (NT_SUCCESS(status)) {
        status = AddModeRecords(Configuration, Root, &primary, node, 1, link1List, link1Count, unionDescriptor,
                                bus->PerModeChildrenSetting);
    }
    // At least one list has a mode, and its first pass links Record before anything can fail, so
    // Record must not be freed here.
    if (!NT_SUCCESS(status)) {
        // The records already linked go with the tree.
        return status;
    }
    TaModeRecord *modes = (TaModeRecord *)ExAllocatePoolWithTag(NonPagedPool, sizeof(TaModeRecord), FRAMEWORK_POOL_TAG);
    if (modes == NULL) {
        // The linked records stay in the tree, disabled: no child can be
        // given an interface nobody arbitrates.
        DisableInterfaceRecords(Root, node);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(modes, sizeof(*modes));
    KeInitializeSpinLock(&modes->OwnerLock);
    modes->ModeInterface = node;
    modes->Link0ModeCount = link0Count;
    modes->Link1ModeCount = link1Count;
    // The lists are kept as pointers, not copied, and CandidateMode reads through them. What they
    // point to must outlive this record.
    modes->Link0ModeList = link0List;
    modes->Link1ModeList = link1List;
    node->AttachedRecord = modes;

    status = ChooseDefaultMode(Configuration->Tree->DeviceObject, modes);
    if (NT_SUCCESS(status)) {
        modes->DefaultChosen = 1;
        // PerModeAtBuild keeps the state at build time, while the scenario may change
        // PerModeChildren later and compares against it to see whether anything must be switched.
        modes->PerModeAtBuild = bus->PerModeChildrenSetting != 0 ? 1 : 0;
        modes->PerModeChildren = modes->PerModeAtBuild;
        // With one child per mode nothing is selected yet and no record owns the interface.
        // Otherwise the default is current at once and the primary record owns it.
        if (modes->PerModeChildren) {
            modes->CurrentLink = MCPC_NO_MODE;
            modes->CurrentMode = MCPC_NO_MODE;
        } else {
            modes->CurrentLink = modes->DefaultLink;
            modes->CurrentMode = modes->DefaultMode;
            modes->OwnerRecord = Record;
        }
    } else {
        DisableInterfaceRecords(Root, node);
    }
    return status;
}

// The mode of candidate Index in list order: the link-0 modes, then the
// link-1 modes.
static VOID CandidateMode(const TaModeRecord *Modes, ULONG Index, UCHAR *Link, UCHAR *Mode)
{
    // Index must be below the sum of both counts. With two link-0 modes, index 1 is the second of
    // them and index 2 is the first link-1 mode.
    if (Index < Modes->Link0ModeCount) {
        *Link = 0;
        *Mode = Modes->Link0ModeList[MCPC_MODE_LIST_FIRST_MODE_OFFSET + Index];
        return;
    }
    *Link = 1;
    *Mode = Modes->Link1ModeList[MCPC_MODE_LIST_FIRST_MODE_OFFSET + Index - Modes->Link0ModeCount];
}

// Takes the first candidate, or the second when another interface of the configuration already has
// the first one's mode as its default. The result therefore depends on the order in which
// interfaces are built.
NTSTATUS ChooseDefaultMode(PDEVICE_OBJECT BusDevice, TaModeRecord *Modes)
{
    ULONG candidates = (ULONG)Modes->Link0ModeCount + Modes->Link1ModeCount;
    // Both lists may be NULL here, so no candidate may be read.
    if (candidates == 0) {
        Modes->DefaultMode = MCPC_NO_MODE;
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR link;
    UCHAR mode;
    CandidateMode(Modes, 0, &link, &mode);
    ConfigurationNode *configuration = Modes->ModeInterface->Owner;
    // A single candidate is kept even if it clashes, as there is no second one to read.
    if (configuration != NULL && candidates > 1) {
        for (PLIST_ENTRY entry = configuration->Interfaces.Flink; entry != &configuration->Interfaces;
             entry = entry->Flink) {
            InterfaceNode *other = CONTAINING_RECORD(entry, InterfaceNode, Link);
            TaModeRecord *otherModes = (TaModeRecord *)other->AttachedRecord;
            // Only interfaces whose default is already chosen count. The mode alone is compared,
            // not the link.
            if (other != Modes->ModeInterface && otherModes != NULL && otherModes->DefaultChosen &&
                otherModes->DefaultMode == mode) {
                // The second candidate is taken without a further comparison. For link-0 modes 1
                // and 2, with 1 already the default elsewhere, the result is link 0, mode 2.
                CandidateMode(Modes, 1, &link, &mode);
                break;
            }
        }
    }
    Modes->DefaultLink = link;
    Modes->DefaultMode = mode;
    return STATUS_SUCCESS;
}
