// Scenario settings: what the bus device's registry scenario makes of the
// function tree at the first start. Per interface, the scenario names the
// ID templates, disables or hides the child, adds further interfaces to the
// function, presents an MCPC interface with one child or one per mode, and
// names the child's description.
#include "bus.h"

#define SCENARIO_NUMBER_VALUE L"Scenarios\\Scenario"
#define LINK_MODE_LIMIT 255              // a scenario link or mode above it: no child
#define ADDITIONAL_INTERFACE_LIMIT 10000 // four decimal digits name the list's entries
#define MTP_HARDWARE_ID_PREFIX L"USB\\MS_COMP_MTP"

ULONG ReadScenarioNumber(PDEVICE_OBJECT PhysicalDeviceObject, BOOLEAN *Present)
{
    ULONG scenario = 0;
    BOOLEAN present = NT_SUCCESS(
        QueryDriverKeyInteger(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, SCENARIO_NUMBER_VALUE, &scenario));
    if (Present != NULL) {
        *Present = present;
    }
    return present ? scenario : 0;
}

// Formats a scenario value's name into Scratch, which the caller reuses.
static NTSTATUS FormatValueName(PUNICODE_STRING Scratch, PCWSTR Format, ULONG Scenario, ULONG InterfaceNumber,
                                ULONG Index)
{
    Scratch->Length = 0;
    return FormatCountedString(Scratch, 1, Format, (unsigned int)Scenario, (unsigned int)InterfaceNumber,
                               (unsigned int)Index);
}

static ULONG InterfaceNumberOf(const FunctionRecord *Record)
{
    return Record->Interface != NULL ? Record->Interface->InterfaceNumber : 0;
}

static TaModeRecord *ModesOf(const FunctionRecord *Record)
{
    return Record->Interface != NULL ? (TaModeRecord *)Record->Interface->AttachedRecord : NULL;
}

// Replaces a template slot with the scenario's string, or empties it.
static NTSTATUS ReadTemplate(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING Scratch, PCWSTR Format,
                             ULONG Scenario, FunctionRecord *Record, PWSTR *Slot, NTSTATUS *ReadStatus)
{
    if (*Slot != NULL) {
        ExFreePool(*Slot);
        *Slot = NULL;
    }
    NTSTATUS status = FormatValueName(Scratch, Format, Scenario, InterfaceNumberOf(Record), 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *ReadStatus = QueryDriverKeyString(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Scratch->Buffer, Slot);
    return STATUS_SUCCESS;
}

NTSTATUS ReadInterfaceTemplates(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                                PUNICODE_STRING Scratch)
{
    NTSTATUS read = STATUS_SUCCESS;
    NTSTATUS status = ReadTemplate(PhysicalDeviceObject, Scratch, L"Scenarios\\Scenario_%u\\ifc_%02x\\HardwareId",
                                   Scenario, Record, &Record->DeviceIdTemplate, &read);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ReadTemplate(PhysicalDeviceObject, Scratch, L"Scenarios\\Scenario_%u\\ifc_%02x\\HardwareIdList", Scenario,
                          Record, &Record->HardwareIdsTemplate, &read);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (NT_SUCCESS(read) && Record->HardwareIdsTemplate != NULL) {
        // Exact and case-sensitive, as the installer writes it.
        PCWSTR prefix = MTP_HARDWARE_ID_PREFIX;
        PCWSTR text = Record->HardwareIdsTemplate;
        while (*prefix != L'\0' && *text == *prefix) {
            ++prefix;
            ++text;
        }
        if (*prefix == L'\0') {
            Record->IsMtp = 1;
        }
    }
    return ReadTemplate(PhysicalDeviceObject, Scratch, L"Scenarios\\scenario_%u\\ifc_%02x\\CompatibleIdList", Scenario,
                        Record, &Record->CompatibleIdsTemplate, &read);
}

// The scenario's EnableChildPerTAMode of an MCPC interface, applied to one
// of the interface's records; every record of the interface is visited in
// turn.
static VOID ApplyPerModeSwitch(FunctionRecord *Record, TaModeRecord *Modes, ULONG Value)
{
    if (Value == 1) {
        Modes->PerModeFromScenario = 1;
        Modes->PerModeChildren = 1;
        if (!Modes->PerModeAtBuild) {
            Modes->OwnerRecord = NULL;
            Modes->CurrentLink = MCPC_NO_MODE;
            Modes->CurrentMode = MCPC_NO_MODE;
            Modes->ScenarioChangedMode = 1;
            Record->Disabled = 0;
        }
        return;
    }
    if (Value != 0) {
        return;
    }
    Modes->PerModeFromScenario = 0;
    Modes->PerModeChildren = 0;
    if (!Modes->PerModeAtBuild) {
        return;
    }
    Modes->ScenarioChangedMode = 1;
    if (Record->PrimaryModeRecord && Modes->DefaultChosen) {
        Modes->OwnerRecord = Record;
        Record->Disabled = 0;
        Modes->CurrentLink = Modes->DefaultLink;
        Modes->CurrentMode = Modes->DefaultMode;
    } else {
        Record->Disabled = 1;
    }
}

NTSTATUS ReadInterfaceSwitches(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                               PUNICODE_STRING Scratch)
{
    ULONG interfaceNumber = InterfaceNumberOf(Record);
    NTSTATUS status =
        FormatValueName(Scratch, L"Scenarios\\scenario_%u\\ifc_%02x\\DisableIfc", Scenario, interfaceNumber, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG disable = 0;
    NTSTATUS read = QueryDriverKeyInteger(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Scratch->Buffer, &disable);
    if (NT_SUCCESS(read) && disable == 1) {
        Record->Disabled = 1;
    } else if (read == STATUS_OBJECT_NAME_NOT_FOUND && Record->Interface != NULL && Record->Interface->Placeholder) {
        Record->Disabled = 1;
    }
    BOOLEAN disableAbsentOrZero = read == STATUS_OBJECT_NAME_NOT_FOUND || (NT_SUCCESS(read) && disable == 0);

    status = FormatValueName(Scratch, L"Scenarios\\scenario_%u\\ifc_%02x\\NoDisplayInUI", Scenario, interfaceNumber, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG hide = 0;
    read = QueryDriverKeyInteger(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Scratch->Buffer, &hide);
    if (NT_SUCCESS(read) && hide != 0) {
        Record->HideInUI = 1;
    }
    NTSTATUS result = NT_SUCCESS(read) || read == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : read;

    TaModeRecord *modes = ModesOf(Record);
    if (!disableAbsentOrZero || modes == NULL) {
        return result;
    }
    status = FormatValueName(Scratch, L"Scenarios\\scenario_%u\\ifc_%02x\\EnableChildPerTAMode", Scenario,
                             interfaceNumber, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG perMode = 0;
    if (NT_SUCCESS(QueryDriverKeyInteger(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Scratch->Buffer, &perMode))) {
        ApplyPerModeSwitch(Record, modes, perMode);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadAdditionalInterfaces(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                                  PUNICODE_STRING Scratch)
{
    if (Record == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A record outside a tree has no top-level records to take.
    if (Record->ParentRecord == NULL) {
        return STATUS_SUCCESS;
    }
    for (ULONG index = 0; index < ADDITIONAL_INTERFACE_LIMIT; ++index) {
        NTSTATUS status = FormatValueName(Scratch, L"Scenarios\\Scenario_%u\\ifc_%02x\\AdditionalIfcs\\%04u", Scenario,
                                          InterfaceNumberOf(Record), index);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ULONG interfaceNumber = 0;
        if (!NT_SUCCESS(QueryDriverKeyInteger(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Scratch->Buffer,
                                              &interfaceNumber))) {
            break;
        }
        if (interfaceNumber > INTERFACE_NUMBER_LIMIT) {
            continue;
        }
        // Only a top-level record moves, and never the record itself.
        FunctionRecord *member = FindTopLevelRecord(Record->ParentRecord, interfaceNumber);
        if (member != NULL && member != Record) {
            AttachSubFunction(Record, member);
        }
    }
    return STATUS_SUCCESS;
}

// Reads one scenario integer into Value, which a failed read leaves as it
// is; only a name that cannot be formatted fails.
static NTSTATUS ReadInterfaceInteger(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING Scratch, PCWSTR Format,
                                     ULONG Scenario, const FunctionRecord *Record, ULONG *Value)
{
    NTSTATUS status = FormatValueName(Scratch, Format, Scenario, InterfaceNumberOf(Record), 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG read = 0;
    if (NT_SUCCESS(QueryDriverKeyInteger(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Scratch->Buffer, &read))) {
        *Value = read;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ApplyMcpcSettings(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                           PUNICODE_STRING Scratch)
{
    NTSTATUS status = ReadAdditionalInterfaces(Record, PhysicalDeviceObject, Scenario, Scratch);
    TaModeRecord *modes = ModesOf(Record);
    // Per-mode children keep the link and mode discovery gave them.
    if (NT_SUCCESS(status) && modes != NULL && !modes->PerModeChildren && !modes->PerModeFromScenario) {
        status = ReadInterfaceInteger(PhysicalDeviceObject, Scratch, L"Scenarios\\Scenario_%u\\ifc_%02x\\link",
                                      Scenario, Record, &Record->Link);
        if (NT_SUCCESS(status)) {
            status = ReadInterfaceInteger(PhysicalDeviceObject, Scratch, L"Scenarios\\Scenario_%u\\ifc_%02x\\mode",
                                          Scenario, Record, &Record->Mode);
        }
        if (NT_SUCCESS(status) && (Record->Link > LINK_MODE_LIMIT || Record->Mode > LINK_MODE_LIMIT)) {
            Record->Disabled = 1;
        }
    }
    return NT_SUCCESS(status) ? ApplyMcpcTemplates(Record) : status;
}

// A WHCM interface without endpoints is a child only when EnableWHCM asks.
static BOOLEAN IsWhcmWithoutEndpoints(const FunctionRecord *Record)
{
    PUSB_INTERFACE_DESCRIPTOR descriptor = FirstInterfaceDescriptor(Record->Interface);
    return descriptor != NULL && descriptor->bInterfaceClass == USB_CLASS_COMMUNICATIONS &&
           descriptor->bInterfaceSubClass == USB_SUBCLASS_WHCM && descriptor->bNumEndpoints == 0;
}

static NTSTATUS ApplyRecordSettings(FunctionRecord *Record, BusExtension *Bus, ULONG Scenario, PUNICODE_STRING Scratch)
{
    PDEVICE_OBJECT physicalDevice = Bus->BusContext->PhysicalDeviceObject;
    NTSTATUS status = ReadInterfaceTemplates(Record, physicalDevice, Scenario, Scratch);
    if (NT_SUCCESS(status)) {
        status = ReadInterfaceSwitches(Record, physicalDevice, Scenario, Scratch);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The MCPC test is discovery's own, so that every record it gave an
    // arbitration record is treated as MCPC here and no other is.
    if (IsMcpcFunction(Record) && ModesOf(Record) != NULL) {
        return ApplyMcpcSettings(Record, physicalDevice, Scenario, Scratch);
    }
    if (Record->RecordKind != RECORD_KIND_CDC) {
        return ApplyStandardTemplates(Record, physicalDevice, Scenario, Scratch);
    }
    Record->Link = 0;
    Record->Mode = 0;
    if (IsWhcmWithoutEndpoints(Record) && Bus->WhcmSetting == 0) {
        Record->Disabled = 1;
    }
    // A template that cannot be installed leaves its slot empty, which
    // refuses this child alone.
    ApplyStandardTemplates(Record, physicalDevice, Scenario, Scratch);
    return STATUS_SUCCESS;
}

NTSTATUS ApplyScenarioSettings(PDEVICE_OBJECT BusDevice, FunctionRecord *FirstRecord, BusExtension *Bus)
{
    if (Bus == NULL || Bus->BusContext == NULL || FirstRecord == NULL || FirstRecord->ParentRecord == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG scenario = ReadScenarioNumber(Bus->BusContext->PhysicalDeviceObject, NULL);
    UNICODE_STRING scratch = {0, 0, NULL};
    NTSTATUS status = STATUS_SUCCESS;
    // The walk follows the ring of all records, which no attachment
    // changes, and acts on those still at the top level: the scenario's
    // additional interfaces move records out of the sibling ring, which
    // would lose a walk anchored there.
    FunctionRecord *root = FirstRecord->ParentRecord;
    for (FunctionRecord *record = root->NextRecord; record != root && NT_SUCCESS(status); record = record->NextRecord) {
        if (record->ParentRecord == root) {
            status = ApplyRecordSettings(record, Bus, scenario, &scratch);
        }
    }
    FreeCountedString(&scratch);
    return status;
}

NTSTATUS ReadScenarioDescription(PDEVICE_OBJECT BusDevice, FunctionRecord *Record, PWSTR *Description, LCID LocaleId)
{
    DeviceContext *context = GetDeviceContext(BusDevice);
    if (context == NULL || Record == NULL || Description == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Description = NULL;
    PDEVICE_OBJECT physicalDevice = context->PhysicalDeviceObject;
    ULONG scenario = ReadScenarioNumber(physicalDevice, NULL);
    UNICODE_STRING scratch = {0, 0, NULL};
    NTSTATUS status = FormatValueName(&scratch, L"Scenarios\\Scenario_%u\\ifc_%02x\\Description\\lang_%04x", scenario,
                                      InterfaceNumberOf(Record), (ULONG)LocaleId);
    if (NT_SUCCESS(status) &&
        !NT_SUCCESS(QueryDriverKeyString(physicalDevice, PLUGPLAY_REGKEY_DRIVER, scratch.Buffer, Description))) {
        status = FormatValueName(&scratch, L"Scenarios\\Scenario_%u\\ifc_%02x\\Description\\default", scenario,
                                 InterfaceNumberOf(Record), 0);
        if (NT_SUCCESS(status)) {
            QueryDriverKeyString(physicalDevice, PLUGPLAY_REGKEY_DRIVER, scratch.Buffer, Description);
        }
    }
    FreeCountedString(&scratch);
    return status;
}
