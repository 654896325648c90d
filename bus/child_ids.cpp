// Child identity: the device, hardware and compatible IDs expanded once
// from each function's templates, their checks, and the answers to the
// children's ID queries, with the instance ID made from the bus device's
// own and an optional hash of the handset's descriptors.
#include "bus.h"

// The built-in templates of a function that is not MCPC.
static const WCHAR StandardDeviceIdTemplate[] = L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,";
// The pieces join into one template, with the most specific ID first. A variable name ends at the
// first character that is not a letter or digit, and "$," then writes the NUL that ends an ID. The
// last "$," follows another directly and so writes the empty string that ends the list.
static const WCHAR StandardHardwareIdsTemplate[] =
    L"USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Rev_$REV&Mi_$IFC$,"
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Os_$OS$,USB\\Vid_$VID&Pid_$PID&Mi_$IFC$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS$,USB\\Vid_$VID&Pid_$PID&Class_$CLASS&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS$,$,";
// Class IDs without vendor or product, again from narrow to broad and closed by an empty string.
static const WCHAR StandardCompatibleIdsTemplate[] =
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT$,USB\\Class_$CLASS&SubClass_$SUBCLASS$,USB\\Class_$CLASS$,$,";

// The built-in templates of an MCPC function.
static const WCHAR McpcDeviceIdTemplate[] = L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE$,";
// These name LINK and MODE, so they expand only for a record whose variable table includes those
// two rows; without them ExpandTemplate fails.
static const WCHAR McpcHardwareIdsTemplate[] =
    L"USB\\Vid_$VID&Pid_$PID&Mi_$IFC&Link_$LINK&Mode_$MODE&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE&Os_$OS$,"
    L"USB\\Vid_$VID&Pid_$PID&Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE&Os_$OS$,$,";
static const WCHAR McpcCompatibleIdsTemplate[] =
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Prot_$PROT&Link_$LINK&Mode_$MODE$,"
    L"USB\\Class_$CLASS&SubClass_$SUBCLASS&Link_$LINK&Mode_$MODE$,$,";

// Below this limit the value fits the two hexadecimal digits that "%02x" writes.
#define ID_LINK_MODE_LIMIT 256 // LINK and MODE exist for values below it
#define OS_TOKEN_NT_FIRST 4
#define OS_TOKEN_NT_LAST 12

// Indexed by the low half of the mixed byte; the table after it is indexed by the high half.
// Instance IDs can contain the result, so a changed entry would make Windows see known children as
// new devices.
static const USHORT IdHashLowNibble[16] = {0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
                                           0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440};
static const USHORT IdHashHighNibble[16] = {0x0000, 0xCC01, 0xD801, 0x1400, 0xF001, 0x3C00, 0x2800, 0xE401,
                                            0xA001, 0x6C00, 0x7800, 0xB401, 0x5000, 0x9C01, 0x8801, 0x4600};

// Seed lets one hash run on over several blocks: pass the previous result to continue. A null
// block returns the seed unchanged.
USHORT IdHashCrc16(const UCHAR *Bytes, ULONG Length, USHORT Seed)
{
    USHORT crc = Seed;
    if (Bytes == NULL) {
        return crc;
    }
    for (ULONG index = 0; index < Length; ++index) {
        UCHAR x = (UCHAR)((crc ^ Bytes[index]) & 0xFF);
        // From seed 0, the byte 0x01 gives 0xC0C1. A following 0x02 makes the index 0xC3, and
        // 0x5000 ^ 0x0140 ^ 0x00C0 gives 0x5180.
        crc = (USHORT)(IdHashHighNibble[x >> 4] ^ IdHashLowNibble[x & 0x0F] ^ (crc >> 8));
    }
    return crc;
}

static WCHAR UpperCase(WCHAR Character)
{
    // Only a to z are folded; other letters must match exactly.
    return Character >= L'a' && Character <= L'z' ? (WCHAR)(Character - L'a' + L'A') : Character;
}

BOOLEAN WideEqualsNoCase(PCWSTR A, PCWSTR B)
{
    // Two null pointers count as equal, and one null against a string does not.
    if (A == B) {
        return TRUE;
    }
    if (A == NULL || B == NULL) {
        return FALSE;
    }
    for (; *A != L'\0' && *B != L'\0'; ++A, ++B) {
        if (UpperCase(*A) != UpperCase(*B)) {
            return FALSE;
        }
    }
    // The loop stops at the end of either string; they are equal only if both ended there.
    return *A == *B;
}

static BOOLEAN WideStartsWithNoCase(PCWSTR Text, PCWSTR Prefix)
{
    for (; *Prefix != L'\0'; ++Text, ++Prefix) {
        // A text shorter than the prefix fails here, before anything is read past its NUL.
        if (*Text == L'\0' || UpperCase(*Text) != UpperCase(*Prefix)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Policy 1 asks for the hash each time, policy 2 decides by the parent's instance ID, and other
// values, or no bus, refuse it.
BOOLEAN UseDescriptorHash(ChildPdoExtension *Child, PCWSTR ParentInstanceId)
{
    BusExtension *bus = ChildBusExtension(Child);
    ULONG policy = bus != NULL ? bus->HashPolicySetting : 0;
    if (policy == 1) {
        return TRUE;
    }
    if (policy != 2) {
        return FALSE;
    }
    if (ParentInstanceId == NULL) {
        return TRUE;
    }
    // Only what follows the last backslash is compared, or the whole string if it has none. Under
    // policy 2, "USB\X\INST_0" yields "INST_0" and uses the hash, while a parent "ABC" does not.
    PCWSTR component = ParentInstanceId;
    for (PCWSTR at = ParentInstanceId; *at != L'\0'; ++at) {
        if (*at == L'\\') {
            component = at + 1;
        }
    }
    return WideEqualsNoCase(component, L"SERIAL NUMBER") || WideEqualsNoCase(component, L"DUMMY") ||
           WideStartsWithNoCase(component, L"INST_");
}

// ---------------------------------------------------------------------------
// The template language.

static BOOLEAN IsNameCharacter(WCHAR Character)
{
    return (Character >= L'0' && Character <= L'9') || (Character >= L'A' && Character <= L'Z') ||
           (Character >= L'a' && Character <= L'z');
}

// An empty run succeeds without a call to the sink; otherwise a count other than the one asked for
// is a failure.
static BOOLEAN Emit(CountedStringSinkContext *Sink, const WCHAR *Characters, ULONG Count)
{
    if (Count == 0) {
        return TRUE;
    }
    return CountedStringSink(Sink, Characters, Count) == (LONG)Count;
}

static const IdVariable *FindVariable(const IdVariableTable *Table, const WCHAR *Name, ULONG Length)
{
    for (ULONG row = 0; row < Table->Count; ++row) {
        const UNICODE_STRING *name = &Table->Rows[row].Name;
        // The name's length is in bytes and the argument in characters. The comparison is exact,
        // so "$vid" does not find VID, and rows at or past Count are not found at all.
        if (name->Length != Length * sizeof(WCHAR)) {
            continue;
        }
        BOOLEAN equal = TRUE;
        for (ULONG index = 0; index < Length && equal; ++index) {
            equal = name->Buffer[index] == Name[index];
        }
        if (equal) {
            return &Table->Rows[row];
        }
    }
    return NULL;
}

// Copies text as it stands and treats "$" as an escape: "$$" writes a dollar sign, "$," a NUL, and
// "$NAME" or "${NAME}" the variable's value. With IFC at "02", "Mi_$IFC$," becomes "Mi_02" and a
// NUL. An error leaves what was already written in the sink, so the caller must drop it.
NTSTATUS ExpandTemplate(CountedStringSinkContext *Sink, const IdVariableTable *Table, PCWSTR Template)
{
    static const WCHAR dollar = L'$';
    static const WCHAR separator = L'\0';
    PCWSTR at = Template;
    for (;;) {
        PCWSTR run = at;
        while (*at != L'\0' && *at != L'$') {
            ++at;
        }
        // The text up to the next "$" goes out in one piece; it is empty when two escapes follow
        // each other.
        if (!Emit(Sink, run, (ULONG)(at - run))) {
            return STATUS_UNSUCCESSFUL;
        }
        if (*at == L'\0') {
            return STATUS_SUCCESS;
        }
        ++at;
        if (*at == L'$' || *at == L',') {
            if (!Emit(Sink, *at == L'$' ? &dollar : &separator, 1)) {
                return STATUS_UNSUCCESSFUL;
            }
            ++at;
            continue;
        }
        // Braces are needed when a letter or digit follows the name: "$VIDA" looks for VIDA,
        // "${VID}A" for VID.
        BOOLEAN braced = *at == L'{';
        if (braced) {
            ++at;
        } else if (!IsNameCharacter(*at)) {
            return STATUS_UNSUCCESSFUL;
        }
        PCWSTR name = at;
        while (IsNameCharacter(*at)) {
            ++at;
        }
        ULONG length = (ULONG)(at - name);
        if (length == 0) {
            return STATUS_UNSUCCESSFUL;
        }
        BOOLEAN endsInside = FALSE;
        if (braced) {
            if (*at == L'}') {
                ++at;
            } else if (*at == L'\0') {
                // A brace left open at the template's very end is accepted, so "${VID" expands as
                // "$VID" does; another character in its place is an error.
                endsInside = TRUE;
            } else {
                return STATUS_UNSUCCESSFUL;
            }
        }
        const IdVariable *variable = FindVariable(Table, name, length);
        // An unknown name fails the whole expansion instead of leaving a gap in the ID.
        if (variable == NULL || !Emit(Sink, variable->Value.Buffer, variable->Value.Length / sizeof(WCHAR))) {
            return STATUS_UNSUCCESSFUL;
        }
        if (endsInside) {
            return STATUS_SUCCESS;
        }
    }
}

NTSTATUS ExpandTemplateToString(PUNICODE_STRING Output, const IdVariableTable *Table, PCWSTR Template,
                                CountedStringSinkContext *Sink)
{
    if (Template == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ExpandTemplate(Sink, Table, Template);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // No room is left for the closing NUL, so the last character gives way to it and the call
    // fails even if the sink saw no error. With Length and MaximumLength both 64, Length becomes
    // 62 and the NUL goes to index 31.
    if (Output->Length >= Output->MaximumLength) {
        if (Output->Length != 0) {
            Output->Length = (USHORT)(Output->Length - sizeof(WCHAR));
        }
        status = NT_SUCCESS(Sink->Status) ? STATUS_UNSUCCESSFUL : Sink->Status;
    } else {
        status = Sink->Status;
    }
    // The NUL lies just behind the string and is not counted in Length; BuildChildIds relies on
    // that when it extends the device ID.
    if (Output->Buffer != NULL && Output->Length < Output->MaximumLength) {
        Output->Buffer[Output->Length / sizeof(WCHAR)] = L'\0';
    }
    return status;
}

// ---------------------------------------------------------------------------
// Templates of a record.

NTSTATUS SetDefaultTemplate(NTSTATUS Status, FunctionRecord *Record, PWSTR *Slot, PCWSTR Template)
{
    // An earlier failure is passed through, so calls can be chained and the first error reaches
    // the end of the chain.
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    if (Record == NULL || Slot == NULL || Template == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A template that is already set wins; the built-in one only fills an empty slot.
    if (*Slot != NULL) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING copy = {0, 0, NULL};
    // The "%c" with 0 writes a NUL behind the text, because the slot keeps only the buffer and
    // readers need its end. The record then owns that buffer.
    NTSTATUS status = FormatCountedString(&copy, 1, L"%ls%c", Template, 0);
    if (!NT_SUCCESS(status)) {
        FreeCountedString(&copy);
        return status;
    }
    *Slot = copy.Buffer;
    return STATUS_SUCCESS;
}

NTSTATUS ApplyStandardTemplates(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                                PUNICODE_STRING Scratch)
{
    // Comes before the defaults, which leave alone a slot that is filled by then.
    NTSTATUS status = ReadAdditionalInterfaces(Record, PhysicalDeviceObject, Scenario, Scratch);
    status = SetDefaultTemplate(status, Record, &Record->DeviceIdTemplate, StandardDeviceIdTemplate);
    status = SetDefaultTemplate(status, Record, &Record->HardwareIdsTemplate, StandardHardwareIdsTemplate);
    return SetDefaultTemplate(status, Record, &Record->CompatibleIdsTemplate, StandardCompatibleIdsTemplate);
}

NTSTATUS ApplyMcpcTemplates(FunctionRecord *Record)
{
    NTSTATUS status = SetDefaultTemplate(STATUS_SUCCESS, Record, &Record->DeviceIdTemplate, McpcDeviceIdTemplate);
    status = SetDefaultTemplate(status, Record, &Record->HardwareIdsTemplate, McpcHardwareIdsTemplate);
    return SetDefaultTemplate(status, Record, &Record->CompatibleIdsTemplate, McpcCompatibleIdsTemplate);
}

// ---------------------------------------------------------------------------
// Expanding the IDs of a record.

static PCWSTR OsToken(OsVersionCode Code)
{
    if (Code == OS_VERSION_LEGACY) {
        return L"95";
    }
    // Codes from 4 to 12 give "NT"; those outside, apart from the legacy code handled above, give
    // "9x".
    return Code >= OS_TOKEN_NT_FIRST && Code <= OS_TOKEN_NT_LAST ? L"NT" : L"9x";
}

static VOID FreeVariableValues(IdVariableTable *Table)
{
    // Runs over the full table instead of Count, which is still 0 when FillVariables gives up
    // early. The table must have been zeroed, so that rows never set hold empty strings.
    for (ULONG row = 0; row < ID_VARIABLE_COUNT; ++row) {
        FreeCountedString(&Table->Rows[row].Value);
    }
}

static NTSTATUS SetVariable(IdVariableTable *Table, ULONG Row, PCWSTR Name, PCWSTR Format, ULONG Value)
{
    // The name only points at the caller's literal and is never freed; the value is a string of
    // its own that FreeVariableValues gives back.
    RtlInitUnicodeString(&Table->Rows[Row].Name, Name);
    return FormatCountedString(&Table->Rows[Row].Value, 1, Format, (unsigned int)Value);
}

// Fills the table for one record, stopping at the first failure. Values made before that stay in
// the table, so the caller frees it on failure too.
static NTSTATUS FillVariables(IdVariableTable *Table, DeviceContext *BusContext, const FunctionRecord *Record)
{
    PUSB_DEVICE_DESCRIPTOR device =
        BusContext->Configuration != NULL ? BusContext->Configuration->DeviceDescriptor : NULL;
    PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor = FirstInterfaceDescriptor(Record->Interface);
    if (device == NULL || interfaceDescriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Numbers are written in lower-case hexadecimal with leading zeros: a vendor of 0x12A becomes
    // "012a".
    NTSTATUS status = SetVariable(Table, 0, L"VID", L"%04x", device->idVendor);
    if (NT_SUCCESS(status)) {
        status = SetVariable(Table, 1, L"PID", L"%04x", device->idProduct);
    }
    if (NT_SUCCESS(status)) {
        status = SetVariable(Table, 2, L"REV", L"%04x", device->bcdDevice);
    }
    if (NT_SUCCESS(status)) {
        RtlInitUnicodeString(&Table->Rows[3].Name, L"OS");
        status = FormatCountedString(&Table->Rows[3].Value, 1, L"%ls", OsToken(BusContext->Driver->OsVersion));
    }
    if (NT_SUCCESS(status)) {
        // The number comes from the interface's first descriptor, while class, subclass and
        // protocol below come from the record.
        status = SetVariable(Table, 4, L"IFC", L"%02x", interfaceDescriptor->bInterfaceNumber);
    }
    if (NT_SUCCESS(status)) {
        status = SetVariable(Table, 5, L"CLASS", L"%02x", Record->FunctionClass);
    }
    if (NT_SUCCESS(status)) {
        status = SetVariable(Table, 6, L"SUBCLASS", L"%02x", Record->FunctionSubClass);
    }
    if (NT_SUCCESS(status)) {
        status = SetVariable(Table, 7, L"PROT", L"%02x", Record->FunctionProtocol);
    }
    // Rows 8 and 9 stay out of reach until both are allowed, so a template that names LINK or MODE
    // for another kind of record fails to expand.
    Table->Count = ID_VARIABLE_COUNT_WITHOUT_LINK;
    // LINK and MODE exist for the per-mode records of an MCPC interface,
    // which discovery made by the same test the templates were chosen by.
    BOOLEAN linkAndMode = (Record->RecordKind == RECORD_KIND_CDC || Record->PerModeRecord) &&
                          Record->Link < ID_LINK_MODE_LIMIT && Record->Mode < ID_LINK_MODE_LIMIT;
    if (NT_SUCCESS(status) && linkAndMode) {
        status = SetVariable(Table, 8, L"LINK", L"%02x", Record->Link);
        if (NT_SUCCESS(status)) {
            status = SetVariable(Table, 9, L"MODE", L"%02x", Record->Mode);
        }
        Table->Count = ID_VARIABLE_COUNT;
    }
    return status;
}

static NTSTATUS ExpandOne(PUNICODE_STRING Output, const IdVariableTable *Table, PCWSTR Template)
{
    CountedStringSinkContext sink = {Output, STATUS_SUCCESS, 1, 0};
    return ExpandTemplateToString(Output, Table, Template, &sink);
}

// Whether one ID (Length characters from Id) is one the Plug and Play
// manager can take: not empty, not too long, no space and no comma.
static BOOLEAN IsValidId(const WCHAR *Id, ULONG Length)
{
    if (Length == 0 || Length > CHILD_ID_MAXIMUM_CHARACTERS) {
        return FALSE;
    }
    for (ULONG index = 0; index < Length; ++index) {
        // The last test refuses control characters, an embedded tab for example.
        if (Id[index] == L' ' || Id[index] == L',' || Id[index] < L' ') {
            return FALSE;
        }
    }
    return TRUE;
}

// A device ID (one string, then NULs only) or an ID list (strings, each with
// its NUL, and the empty string that ends the list).
static BOOLEAN IsValidIdString(PCUNICODE_STRING Ids, BOOLEAN List)
{
    ULONG characters = Ids->Length / sizeof(WCHAR);
    const WCHAR *text = Ids->Buffer;
    // The closing NUL must be counted in Length, since both walks below rely on meeting one before
    // the end.
    if (text == NULL || characters == 0 || text[characters - 1] != L'\0') {
        return FALSE;
    }
    if (!List) {
        ULONG length = 0;
        while (text[length] != L'\0') {
            ++length;
        }
        // More than one NUL may follow: the built-in template writes its own with "$,", and
        // BuildChildIds counts the terminator as well.
        for (ULONG index = length; index < characters; ++index) {
            if (text[index] != L'\0') {
                return FALSE;
            }
        }
        return IsValidId(text, length);
    }
    ULONG start = 0;
    ULONG strings = 0;
    // For "A", NUL, "B", NUL, NUL the walk accepts the strings ending at 1 and 3 and finds the
    // empty one at 4, the last of 5 characters. An empty string sooner, or none at all, refuses
    // the list.
    for (ULONG index = 0; index < characters; ++index) {
        if (text[index] != L'\0') {
            continue;
        }
        ULONG length = index - start;
        if (length == 0) {
            // The empty string ends a list, and must be its last.
            return List && strings != 0 && index == characters - 1;
        }
        if (!IsValidId(text + start, length)) {
            return FALSE;
        }
        ++strings;
        start = index + 1;
    }
    return FALSE;
}

// Another enabled record of the same interface (and so of the same instance
// ID) with the same device ID would give the Plug and Play manager two
// devices of one instance path.
static BOOLEAN DuplicatesInstancePath(const FunctionRecord *Record)
{
    const FunctionRecord *root = Record->ParentRecord;
    if (root == NULL) {
        return FALSE;
    }
    for (const FunctionRecord *other = root->NextRecord; other != root; other = other->NextRecord) {
        // Only enabled records directly under the same root count. One whose IDs are not built yet
        // has no buffer and is passed over, so of two alike the one built later is refused.
        if (other == Record || other->Disabled || other->ParentRecord != root || other->Interface == NULL ||
            Record->Interface == NULL || other->Interface->InterfaceNumber != Record->Interface->InterfaceNumber ||
            other->DeviceId.Buffer == NULL || other->DeviceId.Length != Record->DeviceId.Length) {
            continue;
        }
        if (WideEqualsNoCase(other->DeviceId.Buffer, Record->DeviceId.Buffer)) {
            return TRUE;
        }
    }
    return FALSE;
}

// Rebuilds a record's three ID strings from its templates. An error is returned for missing
// descriptors or a failed expansion; a record that merely cannot be reported gets Disabled set and
// the call succeeds.
NTSTATUS BuildChildIds(PDEVICE_OBJECT BusDevice, FunctionRecord *Record)
{
    DeviceContext *busContext = GetDeviceContext(BusDevice);
    if (busContext == NULL || Record == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    IdVariableTable table;
    // FreeVariableValues runs over each row on every way out, also those never filled.
    RtlZeroMemory(&table, sizeof(table));
    NTSTATUS status = FillVariables(&table, busContext, Record);
    // The old strings go even when the variables could not be made, so no ID from an earlier build
    // outlives a failure.
    FreeCountedString(&Record->DeviceId);
    FreeCountedString(&Record->HardwareIds);
    FreeCountedString(&Record->CompatibleIds);
    if (!NT_SUCCESS(status)) {
        FreeVariableValues(&table);
        return status;
    }
    // A record without all three templates cannot be given an identity, so it is disabled before
    // anything is expanded.
    if (Record->DeviceIdTemplate == NULL || Record->DeviceIdTemplate[0] == L'\0' ||
        Record->HardwareIdsTemplate == NULL || Record->HardwareIdsTemplate[0] == L'\0' ||
        Record->CompatibleIdsTemplate == NULL || Record->CompatibleIdsTemplate[0] == L'\0') {
        Record->Disabled = 1;
        FreeVariableValues(&table);
        return STATUS_SUCCESS;
    }
    status = ExpandOne(&Record->DeviceId, &table, Record->DeviceIdTemplate);
    if (NT_SUCCESS(status)) {
        // The device ID's length includes its NUL.
        Record->DeviceId.Length = (USHORT)(Record->DeviceId.Length + sizeof(WCHAR));
        status = ExpandOne(&Record->HardwareIds, &table, Record->HardwareIdsTemplate);
    }
    if (NT_SUCCESS(status)) {
        status = ExpandOne(&Record->CompatibleIds, &table, Record->CompatibleIdsTemplate);
    }
    // The expanded IDs hold copies of the values, so the table can go before the result is looked
    // at.
    FreeVariableValues(&table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // IDs the Plug and Play manager would refuse, or a second device of one
    // instance path, refuse this child only.
    if (!IsValidIdString(&Record->DeviceId, FALSE) || !IsValidIdString(&Record->HardwareIds, TRUE) ||
        (Record->CompatibleIds.Length != 0 && !IsValidIdString(&Record->CompatibleIds, TRUE)) ||
        DuplicatesInstancePath(Record)) {
        Record->Disabled = 1;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// ID queries.

NTSTATUS CopyIdToIrp(ChildPdoExtension *Child, PIRP Irp, PCUNICODE_STRING Id)
{
    // An ID that was never built, or was freed by a failed build, is refused instead of reported
    // as an empty string.
    if (Id == NULL || Id->Buffer == NULL || Id->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Two NULs more than the string holds: whatever the string's own end,
    // what the manager reads ends as a list does.
    SIZE_T size = Id->Length + 2 * sizeof(WCHAR);
    // The manager frees the answer itself, so it gets its own pool copy and the record keeps its
    // string.
    PWCHAR copy = (PWCHAR)ExAllocatePoolWithTag(NonPagedPool, size, FRAMEWORK_POOL_TAG);
    if (copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(copy, size);
    RtlCopyMemory(copy, Id->Buffer, Id->Length);
    // An answer already in the IRP is replaced and freed, but only now that the new one exists; a
    // failed allocation leaves it in place.
    if (Irp->IoStatus.Information != 0) {
        ExFreePool((PVOID)Irp->IoStatus.Information);
    }
    Irp->IoStatus.Information = (ULONG_PTR)copy;
    return STATUS_SUCCESS;
}

static USHORT DescriptorHash(const DeviceContext *BusContext, const FunctionRecord *Record)
{
    USHORT hash = 0;
    PUSB_DEVICE_DESCRIPTOR device =
        BusContext->Configuration != NULL ? BusContext->Configuration->DeviceDescriptor : NULL;
    if (device != NULL) {
        // At most the structure's 18 bytes are hashed, or fewer if bLength says so.
        ULONG length = device->bLength <= sizeof(*device) ? device->bLength : sizeof(*device);
        hash = IdHashCrc16((const UCHAR *)device, length, hash);
    }
    ConfigurationNode *configuration = Record->Interface != NULL ? Record->Interface->Owner : NULL;
    if (configuration != NULL && configuration->Descriptor != NULL) {
        // Continues from the device descriptor's hash, so the order of the two matters. The length
        // is the descriptor's own wTotalLength, so the stored block must be that long. A change in
        // either descriptor can give the child a new instance ID.
        hash = IdHashCrc16((const UCHAR *)configuration->Descriptor, configuration->Descriptor->wTotalLength, hash);
    }
    return hash;
}

static NTSTATUS QueryChildInstanceId(ChildPdoExtension *Child, PIRP Irp, FunctionRecord *Record)
{
    BusExtension *bus = ChildBusExtension(Child);
    if (bus == NULL) {
        return STATUS_SUCCESS;
    }
    ULONG interfaceNumber = Record->Interface != NULL ? Record->Interface->InterfaceNumber : 0;
    PCWSTR parent = bus->ParentInstanceId != NULL ? bus->ParentInstanceId : L"";
    UNICODE_STRING id = {0, 0, NULL};
    NTSTATUS status;
    // With parent "INST_0", hash 0x5180 and interface 2 the ID is "INST_0&Hash_5180&Ifc_02";
    // without the hash it is "INST_0_02". Records that share an interface get the same instance ID
    // and must differ in their device ID, which DuplicatesInstancePath checks.
    if (UseDescriptorHash(Child, bus->ParentInstanceId)) {
        status =
            FormatCountedString(&id, 1, L"%ls&Hash_%04x&Ifc_%02x", parent,
                                (unsigned int)DescriptorHash(bus->BusContext, Record), (unsigned int)interfaceNumber);
    } else {
        status = FormatCountedString(&id, 1, L"%ls_%02x", parent, (unsigned int)interfaceNumber);
    }
    if (!NT_SUCCESS(status)) {
        FreeCountedString(&id);
        return status;
    }
    if (Irp->IoStatus.Information != 0) {
        ExFreePool((PVOID)Irp->IoStatus.Information);
    }
    // The string's buffer passes to the IRP as it is, so id must not be freed on this path.
    Irp->IoStatus.Information = (ULONG_PTR)id.Buffer;
    return STATUS_SUCCESS;
}

NTSTATUS ChildQueryId(ChildPdoExtension *Child, PIRP Irp, BUS_QUERY_ID_TYPE IdType)
{
    FunctionRecord *record = ChildFunctionRecord(Child);
    if (record == NULL) {
        // A query that is not answered keeps the status the IRP came with, as Plug and Play
        // requires; the default case below does the same.
        return Irp->IoStatus.Status;
    }
    switch (IdType) {
    case BusQueryDeviceID:
        return CopyIdToIrp(Child, Irp, &record->DeviceId);
    case BusQueryHardwareIDs:
        return CopyIdToIrp(Child, Irp, &record->HardwareIds);
    case BusQueryCompatibleIDs:
        return CopyIdToIrp(Child, Irp, &record->CompatibleIds);
    case BusQueryInstanceID:
        return QueryChildInstanceId(Child, Irp, record);
    default:
        return Irp->IoStatus.Status;
    }
}
