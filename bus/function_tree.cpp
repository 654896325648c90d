// Function discovery: the handset's active configuration cut into function
// records, one per interface, then grouped by interface associations, audio
// collections, CDC unions and WHCM unions. Every length and interface number
// read from the descriptors is checked against the descriptor it comes from.
#include "bus.h"

// BuildFunctionTree makes a flat list of records under a root, then the grouping passes move some
// of them below others. Two rings carry this: NextRecord links the root and its records in
// discovery order and survives grouping, while NextSibling links the children of one parent and
// changes with it. A record's ParentRecord tells whether it is still at the top level, and only
// such records are grouped further, so an earlier pass wins over a later one. Records point into
// the configuration's descriptors and nodes, which must outlive the tree.
PUSB_INTERFACE_DESCRIPTOR FirstInterfaceDescriptor(const InterfaceNode *Interface)
{
    if (Interface == NULL || IsListEmpty(&Interface->AltSettings)) {
        return NULL;
    }
    AltSettingNode *setting = CONTAINING_RECORD(Interface->AltSettings.Flink, AltSettingNode, Link);
    return setting->InterfaceDescriptor;
}

BOOLEAN IsMcpcFunction(const FunctionRecord *Record)
{
    // The test uses the record's class, not the interface's, so an association that replaced the
    // class decides here too.
    return Record != NULL && Record->FunctionClass == USB_CLASS_COMMUNICATIONS &&
           Record->FunctionSubClass == USB_SUBCLASS_MCPC;
}

// The descriptor at Position when it lies wholly inside the configuration,
// else null.
static PUCHAR DescriptorAt(const USB_CONFIGURATION_DESCRIPTOR *Configuration, ULONG Position)
{
    ULONG total = Configuration->wTotalLength;
    // The length and type bytes must both be present before either is read.
    if (Position + 2 > total) {
        return NULL;
    }
    PUCHAR descriptor = (PUCHAR)Configuration + Position;
    // A length below 2 is refused because the walkers advance by it: a 0 would keep them at the
    // same position for ever. With a total of 100, a 9-byte descriptor at 95 would end at 104 and
    // gives null.
    if (descriptor[0] < 2 || Position + descriptor[0] > total) {
        return NULL;
    }
    return descriptor;
}

// Searches only the descriptors that follow Interface, up to the next interface descriptor, so
// another interface or alternate setting cannot supply the match. Interface must point into the
// Configuration block itself; a copy held elsewhere yields null.
PUCHAR FindClassSpecificDescriptor(const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                   const USB_INTERFACE_DESCRIPTOR *Interface, LONG Type, UCHAR Subtype)
{
    if (Configuration == NULL || Interface == NULL) {
        return NULL;
    }
    PUCHAR base = (PUCHAR)Configuration;
    PUCHAR interfaceBytes = (PUCHAR)Interface;
    if (interfaceBytes < base || interfaceBytes >= base + Configuration->wTotalLength) {
        return NULL;
    }
    ULONG position = (ULONG)(interfaceBytes - base);
    PUCHAR descriptor = DescriptorAt(Configuration, position);
    if (descriptor == NULL) {
        return NULL;
    }
    for (position += descriptor[0]; (descriptor = DescriptorAt(Configuration, position)) != NULL;
         position += descriptor[0]) {
        if (descriptor[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
            return NULL;
        }
        // Type is wider than a byte so that the wildcard can be told apart before the cast to
        // UCHAR. The length test stands before the subtype read, so a descriptor that is too short
        // is passed over.
        if ((Type == DESCRIPTOR_TYPE_ANY || descriptor[1] == (UCHAR)Type) &&
            descriptor[0] >= CLASS_SPECIFIC_MINIMUM_LENGTH && descriptor[CLASS_SPECIFIC_SUBTYPE_OFFSET] == Subtype) {
            return descriptor;
        }
    }
    return NULL;
}

static InterfaceNode *FindInterfaceInConfiguration(ConfigurationNode *Configuration, ULONG InterfaceNumber)
{
    for (PLIST_ENTRY entry = Configuration->Interfaces.Flink; entry != &Configuration->Interfaces;
         entry = entry->Flink) {
        InterfaceNode *node = CONTAINING_RECORD(entry, InterfaceNode, Link);
        if (node->InterfaceNumber == InterfaceNumber) {
            return node;
        }
    }
    return NULL;
}

// BusDevice matters only when Configuration is null: the selected configuration is then taken from
// the device's context. Null comes back when there is no context, no selection or no such
// interface.
InterfaceNode *FindInterfaceByNumber(PDEVICE_OBJECT BusDevice, ConfigurationNode *Configuration, ULONG InterfaceNumber)
{
    if (Configuration == NULL) {
        DeviceContext *context = GetDeviceContext(BusDevice);
        if (context == NULL || context->Configuration == NULL) {
            return NULL;
        }
        Configuration = context->Configuration->SelectedConfiguration;
    }
    if (Configuration == NULL) {
        return NULL;
    }
    return FindInterfaceInConfiguration(Configuration, InterfaceNumber);
}

// The interface association whose first interface is InterfaceNumber, when
// it is one discovery may use.
static PUCHAR FindAssociation(const USB_CONFIGURATION_DESCRIPTOR *Configuration, ULONG InterfaceNumber)
{
    PUCHAR descriptor;
    for (ULONG position = 0; (descriptor = DescriptorAt(Configuration, position)) != NULL; position += descriptor[0]) {
        // The length is tested before the first-interface byte is read, because DescriptorAt
        // vouches for only two bytes.
        if (descriptor[1] != USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE || descriptor[0] <= 2 ||
            descriptor[IAD_FIRST_INTERFACE_OFFSET] != InterfaceNumber) {
            continue;
        }
        // The first association that names the interface decides: if it is malformed the search
        // ends, and no later one is tried. A first interface of 2 with a count of 3 covers 2, 3
        // and 4, and its sum of 5 must not exceed the limit.
        if (descriptor[0] < IAD_MINIMUM_LENGTH || descriptor[IAD_INTERFACE_COUNT_OFFSET] == 0 ||
            (ULONG)descriptor[IAD_FIRST_INTERFACE_OFFSET] + descriptor[IAD_INTERFACE_COUNT_OFFSET] >
                INTERFACE_NUMBER_LIMIT) {
            return NULL;
        }
        return descriptor;
    }
    return NULL;
}

// A record on its own is a ring of one in both lists, so linking and unlinking need no null tests.
static VOID InitializeRings(FunctionRecord *Record)
{
    Record->NextSibling = Record;
    Record->PrevSibling = Record;
    Record->NextRecord = Record;
    Record->PrevRecord = Record;
}

// The new record is in no list yet, although ParentRecord is set: the caller must link it or free
// it. A null Interface, as for the root, leaves the class fields zero.
FunctionRecord *AllocateFunctionRecord(FunctionRecord *Root, InterfaceNode *Interface)
{
    // The record holds a spin lock, which must live in nonpaged memory.
    FunctionRecord *record =
        (FunctionRecord *)ExAllocatePoolWithTag(NonPagedPool, sizeof(FunctionRecord), FRAMEWORK_POOL_TAG);
    if (record == NULL) {
        return NULL;
    }
    RtlZeroMemory(record, sizeof(*record));
    InitializeRings(record);
    KeInitializeSpinLock(&record->IdleLock);
    record->Interface = Interface;
    record->ParentRecord = Root;
    PUSB_INTERFACE_DESCRIPTOR descriptor = FirstInterfaceDescriptor(Interface);
    if (descriptor != NULL) {
        record->FunctionClass = descriptor->bInterfaceClass;
        record->FunctionSubClass = descriptor->bInterfaceSubClass;
        record->FunctionProtocol = descriptor->bInterfaceProtocol;
        record->FunctionStringIndex = descriptor->iInterface;
    }
    return record;
}

static VOID AppendToSiblings(FunctionRecord *Parent, FunctionRecord *Record)
{
    FunctionRecord *first = Parent->FirstSubRecord;
    if (first == NULL) {
        Record->NextSibling = Record;
        Record->PrevSibling = Record;
        Parent->FirstSubRecord = Record;
        return;
    }
    // The last sibling is the first one's PrevSibling, so appending needs no walk. That link must
    // be read before the final line overwrites it: adding C to A, B sets C's previous to B, B's
    // next to C, and only then A's previous to C.
    Record->NextSibling = first;
    Record->PrevSibling = first->PrevSibling;
    first->PrevSibling->NextSibling = Record;
    first->PrevSibling = Record;
}

VOID AppendTopLevelRecord(FunctionRecord *Root, FunctionRecord *Record)
{
    // Inserting just before the root puts the record at the end of the ring of all records, which
    // keeps discovery order.
    Record->NextRecord = Root;
    Record->PrevRecord = Root->PrevRecord;
    Root->PrevRecord->NextRecord = Record;
    Root->PrevRecord = Record;
    Record->ParentRecord = Root;
    AppendToSiblings(Root, Record);
}

// Moves Record, along with any children it already has, from its parent's list to the end of
// Owner's. The ring of all records is left as it is.
VOID AttachSubFunction(FunctionRecord *Owner, FunctionRecord *Record)
{
    // Both must still share a parent, so a record that was already grouped is not taken again.
    // Null and self are accepted silently, which lets callers pass a failed lookup, or a list that
    // names its own owner.
    if (Owner == NULL || Record == NULL || Owner == Record || Owner->ParentRecord != Record->ParentRecord) {
        return;
    }
    FunctionRecord *parent = Record->ParentRecord;
    // The parent's head must move on before the unlinking. A record whose next sibling is itself
    // was the only child, so the parent is left with none.
    if (parent != NULL && parent->FirstSubRecord == Record) {
        parent->FirstSubRecord = Record->NextSibling != Record ? Record->NextSibling : NULL;
    }
    Record->PrevSibling->NextSibling = Record->NextSibling;
    Record->NextSibling->PrevSibling = Record->PrevSibling;
    Record->ParentRecord = Owner;
    AppendToSiblings(Owner, Record);
}

// Frees the record and the strings it owns but does not unlink it, so its neighbours must be going
// too or must no longer point to it. Interface and Association are not freed, as they belong to
// the configuration.
VOID FreeFunctionRecord(FunctionRecord *Record)
{
    FreeChildSelection(Record);
    FreeCountedString(&Record->DeviceId);
    FreeCountedString(&Record->HardwareIds);
    FreeCountedString(&Record->CompatibleIds);
    PWSTR *templates[] = {&Record->DeviceIdTemplate, &Record->HardwareIdsTemplate, &Record->CompatibleIdsTemplate};
    for (ULONG index = 0; index < sizeof(templates) / sizeof(templates[0]); ++index) {
        if (*templates[index] != NULL) {
            ExFreePool(*templates[index]);
            *templates[index] = NULL;
        }
    }
    ExFreePoolWithTag(Record, FRAMEWORK_POOL_TAG);
}

VOID FreeFunctionTree(FunctionRecord *Root)
{
    if (Root == NULL) {
        return;
    }
    // The flat ring reaches nested records without recursion. The successor is read before the
    // record is freed, and the root goes last because it marks the end of the walk.
    FunctionRecord *record = Root->NextRecord;
    while (record != Root) {
        FunctionRecord *next = record->NextRecord;
        FreeFunctionRecord(record);
        record = next;
    }
    FreeFunctionRecord(Root);
}

// Looks only at the root's direct children, so a record that was attached under another one is no
// longer found. The groupings rely on this to leave claimed interfaces alone.
FunctionRecord *FindTopLevelRecord(FunctionRecord *Root, ULONG InterfaceNumber)
{
    FunctionRecord *first = Root->FirstSubRecord;
    if (first == NULL) {
        return NULL;
    }
    FunctionRecord *record = first;
    do {
        if (record->Interface != NULL && record->Interface->InterfaceNumber == InterfaceNumber) {
            return record;
        }
        record = record->NextSibling;
    } while (record != first);
    return NULL;
}

static BOOLEAN InterfaceHasRecord(FunctionRecord *Root, const InterfaceNode *Interface)
{
    // Compares node addresses over the ring of all records, so a record counts at whatever depth
    // it sits.
    for (FunctionRecord *record = Root->NextRecord; record != Root; record = record->NextRecord) {
        if (record->Interface == Interface) {
            return TRUE;
        }
    }
    return FALSE;
}

// Reads the interface's own descriptor rather than FunctionClass, which an association may have
// replaced. Without a descriptor the answer is 0.
static UCHAR InterfaceClassOf(const FunctionRecord *Record)
{
    PUSB_INTERFACE_DESCRIPTOR descriptor = FirstInterfaceDescriptor(Record->Interface);
    return descriptor != NULL ? descriptor->bInterfaceClass : 0;
}

static UCHAR InterfaceSubClassOf(const FunctionRecord *Record)
{
    PUSB_INTERFACE_DESCRIPTOR descriptor = FirstInterfaceDescriptor(Record->Interface);
    return descriptor != NULL ? descriptor->bInterfaceSubClass : 0;
}

// Attaches under Owner the top-level record of InterfaceNumber when its
// interface class is RequiredClass.
static VOID AttachInterfaceOfClass(FunctionRecord *Root, FunctionRecord *Owner, ULONG InterfaceNumber,
                                   UCHAR RequiredClass)
{
    FunctionRecord *record = FindTopLevelRecord(Root, InterfaceNumber);
    if (record != NULL && InterfaceClassOf(record) == RequiredClass) {
        AttachSubFunction(Owner, record);
    }
}

// The groupings visit the records of the ring of all records, which no
// attachment changes, and act on those still at the top level: an
// attachment moves records of the sibling ring, so a walk anchored there
// could lose its place.
static VOID GroupByAssociation(FunctionRecord *Root)
{
    // Walking backwards lets an inner association group first. If interface 0 covers 0 to 3 and
    // interface 2 covers 2 and 3, then 2 takes 3, and 0 afterwards takes 1 and 2 with 3 still
    // below it. Forwards, 0 would take all three and 2 would be skipped.
    for (FunctionRecord *record = Root->PrevRecord; record != Root; record = record->PrevRecord) {
        if (record->ParentRecord != Root || record->Association == NULL) {
            continue;
        }
        ULONG firstInterface = record->Association[IAD_FIRST_INTERFACE_OFFSET];
        ULONG count = record->Association[IAD_INTERFACE_COUNT_OFFSET];
        // Index 0 is the record itself, so the members start at 1. Numbers without a top-level
        // record give null, which the attachment ignores.
        for (ULONG index = 1; index < count; ++index) {
            AttachSubFunction(record, FindTopLevelRecord(Root, firstInterface + index));
        }
    }
}

static VOID GroupAudioCollections(FunctionRecord *Root, const USB_CONFIGURATION_DESCRIPTOR *Configuration)
{
    for (FunctionRecord *record = Root->NextRecord; record != Root; record = record->NextRecord) {
        if (record->ParentRecord != Root || InterfaceClassOf(record) != USB_CLASS_AUDIO ||
            InterfaceSubClassOf(record) != USB_SUBCLASS_AUDIO_CONTROL) {
            continue;
        }
        // The kind is set before the checks below, so an audio control record is marked even when
        // an association has already grouped it or its header is unusable.
        record->RecordKind = RECORD_KIND_AUDIO;
        PUCHAR header = FindClassSpecificDescriptor(Configuration, FirstInterfaceDescriptor(record->Interface),
                                                    USB_CLASS_SPECIFIC_INTERFACE_TYPE, AUDIO_HEADER_SUBTYPE);
        if (record->Association != NULL || header == NULL || header[0] < AUDIO_HEADER_FIRST_INTERFACE_OFFSET) {
            continue;
        }
        ULONG listed = header[0] - AUDIO_HEADER_FIRST_INTERFACE_OFFSET;
        // The smaller of the stated count and the bytes present is used. If the list starts at
        // offset 8, a 10-byte header holds two numbers, so a stated count of 4 is cut to 2.
        ULONG count = header[AUDIO_HEADER_COLLECTION_OFFSET] < listed ? header[AUDIO_HEADER_COLLECTION_OFFSET] : listed;
        for (ULONG index = 0; index < count; ++index) {
            AttachSubFunction(record, FindTopLevelRecord(Root, header[AUDIO_HEADER_FIRST_INTERFACE_OFFSET + index]));
        }
    }
}

// CDC (Whcm FALSE) and WHCM (Whcm TRUE) grouping by the union descriptor.
static VOID GroupUnions(FunctionRecord *Root, const USB_CONFIGURATION_DESCRIPTOR *Configuration, BOOLEAN Whcm)
{
    for (FunctionRecord *record = Root->NextRecord; record != Root; record = record->NextRecord) {
        // Whcm is compared with the result of a comparison, so it must be exactly TRUE or FALSE.
        // The FALSE pass takes every communications subclass other than WHCM.
        if (record->ParentRecord != Root || InterfaceClassOf(record) != USB_CLASS_COMMUNICATIONS ||
            (InterfaceSubClassOf(record) == USB_SUBCLASS_WHCM) != Whcm) {
            continue;
        }
        record->RecordKind = RECORD_KIND_CDC;
        PUSB_INTERFACE_DESCRIPTOR descriptor = FirstInterfaceDescriptor(record->Interface);
        // An association has already settled the members. A WHCM interface without endpoints keeps
        // its kind but gathers nothing.
        if (record->Association != NULL || (Whcm && (descriptor == NULL || descriptor->bNumEndpoints == 0))) {
            continue;
        }
        PUCHAR unionDescriptor = FindClassSpecificDescriptor(Configuration, descriptor,
                                                             USB_CLASS_SPECIFIC_INTERFACE_TYPE, CDC_UNION_SUBTYPE);
        if (unionDescriptor == NULL || unionDescriptor[0] < CDC_UNION_FIRST_SLAVE_OFFSET) {
            continue;
        }
        // The master is often the record itself, which AttachSubFunction ignores. Otherwise it is
        // attached only if its class fits: communications for WHCM, CDC data for the rest.
        AttachInterfaceOfClass(Root, record, unionDescriptor[CDC_UNION_MASTER_OFFSET],
                               Whcm ? USB_CLASS_COMMUNICATIONS : USB_CLASS_CDC_DATA);
        // The slaves run to the end of the descriptor: with the first at offset 4, a length of 6
        // gives two. A slave that is not a CDC data interface stays where it is.
        for (ULONG offset = CDC_UNION_FIRST_SLAVE_OFFSET; offset < unionDescriptor[0]; ++offset) {
            AttachInterfaceOfClass(Root, record, unionDescriptor[offset], USB_CLASS_CDC_DATA);
        }
    }
}

// Returns the root, which the caller releases with FreeFunctionTree, or null. Status is written
// only when allocation fails or no function results; success and the early precondition returns
// leave it untouched, so the caller must set it beforehand.
FunctionRecord *BuildFunctionTree(NTSTATUS *Status, ConfigurationNode *Configuration)
{
    if (Configuration == NULL || IsListEmpty(&Configuration->Interfaces) || Configuration->Tree == NULL ||
        Configuration->Descriptor == NULL) {
        return NULL;
    }
    PDEVICE_OBJECT busDevice = Configuration->Tree->DeviceObject;
    BusExtension *bus = GetBusExtension(busDevice);
    if (bus == NULL) {
        return NULL;
    }
    const USB_CONFIGURATION_DESCRIPTOR *descriptor = Configuration->Descriptor;
    FunctionRecord *root = AllocateFunctionRecord(NULL, NULL);
    if (root == NULL) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    ULONG whcm = 0;
    // A value that cannot be read counts as 0, so a setting from an earlier build does not linger.
    bus->WhcmSetting = NT_SUCCESS(ReadDriverKeyDword(bus->BusContext->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                                     L"EnableWHCM", &whcm))
                           ? whcm
                           : 0;

    NTSTATUS status = STATUS_SUCCESS;
    for (PLIST_ENTRY entry = Configuration->Interfaces.Flink; entry != &Configuration->Interfaces;
         entry = entry->Flink) {
        InterfaceNode *node = CONTAINING_RECORD(entry, InterfaceNode, Link);
        // A data interface an MCPC interface took its per-mode copies of is
        // no function of its own, wherever it stands in the order.
        if (InterfaceHasRecord(root, node)) {
            continue;
        }
        FunctionRecord *record = AllocateFunctionRecord(root, node);
        if (record == NULL) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        record->Association = FindAssociation(descriptor, node->InterfaceNumber);
        if (record->Association != NULL) {
            // Class, subclass and protocol are replaced together or not at all; an association
            // with class 0 leaves the interface's own three. The string index is decided
            // separately.
            if (record->Association[IAD_FUNCTION_CLASS_OFFSET] != 0) {
                record->FunctionClass = record->Association[IAD_FUNCTION_CLASS_OFFSET];
                record->FunctionSubClass = record->Association[IAD_FUNCTION_SUBCLASS_OFFSET];
                record->FunctionProtocol = record->Association[IAD_FUNCTION_PROTOCOL_OFFSET];
            }
            if (record->Association[IAD_FUNCTION_STRING_OFFSET] != 0) {
                record->FunctionStringIndex = record->Association[IAD_FUNCTION_STRING_OFFSET];
            }
        }
        // This test must follow the association's changes, since they can turn a record into an
        // MCPC one or stop it being one.
        if (IsMcpcFunction(record)) {
            // A refused MCPC interface simply has no function.
            InterfaceNode *current = node;
            // The record is handed over here: this loop neither links nor frees it afterwards,
            // whatever the result. Only a lack of memory ends discovery.
            if (BuildMcpcFunctions(Configuration, &current, root, record) == STATUS_INSUFFICIENT_RESOURCES) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            continue;
        }
        AppendTopLevelRecord(root, record);
    }
    // A tree without any top-level function counts as a failure too. Freeing the root also frees
    // the records linked so far.
    if (!NT_SUCCESS(status) || root->FirstSubRecord == NULL) {
        FreeFunctionTree(root);
        *Status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        return NULL;
    }
    // The order sets precedence: associations claim interfaces before the class-specific
    // descriptors do, and a data interface taken by a CDC union is no longer available to a WHCM
    // one.
    GroupByAssociation(root);
    GroupAudioCollections(root, descriptor);
    GroupUnions(root, descriptor, FALSE);
    GroupUnions(root, descriptor, TRUE);
    return root;
}
