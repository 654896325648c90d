// Plug and Play of a child device: its states and the bus device's child
// counters, its relations, capabilities and texts, and the removal of a
// child orphaned by its bus device. The file ends in the table of the minor
// codes' routines and ChildPnp, which dispatches through it.
#include "bus.h"

// A routine of the minor-code table. One that passes the IRP on sets
// *Passed, and its status is the next device's.
typedef NTSTATUS (*ChildPnpRoutine)(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                    PBOOLEAN Passed);

static VOID MoveChildState(DeviceContext *Context, ULONG State)
{
    Context->PreviousPnpState = Context->PnpState;
    Context->PnpState = State;
}

static VOID AddIdleHoldOff(BusExtension *Bus)
{
    ULONG interval = Bus->BusContext->IdleIntervalMs;
    if (BusSelectiveSuspendActive(Bus) && interval != 0) {
        Bus->IdleHoldOff += CHILD_IDLE_HOLD_OFF_MS / interval;
    }
}

// Returns a started child to the unstarted ones; Removal also counts it as
// waiting for its first start again.
static VOID UncountStartedChild(BusExtension *Bus, FunctionRecord *Record, BOOLEAN Removal)
{
    if (Record == NULL || !Record->StartCounted) {
        return;
    }
    if (Removal) {
        AddIdleHoldOff(Bus);
        InterlockedIncrement(&Bus->FirstStartPendingCount);
    }
    InterlockedIncrement(&Bus->UnstartedChildCount);
    InterlockedDecrement(&Bus->StartedChildCount);
    Record->StartCounted = 0;
}

static NTSTATUS PassToNextDevice(ChildPdoExtension *Child, PIRP Irp, PBOOLEAN Passed)
{
    *Passed = TRUE;
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Child->Context.LowerDeviceObject, Irp);
}

// The start is counted here, and StartCounted says so, so that a stop or
// removal after a start that the function driver then failed (no device
// state query follows it) gives the count back.
static NTSTATUS OnChildStart(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                             PBOOLEAN Passed)
{
    FunctionRecord *record = ChildFunctionRecord(Child);
    MoveChildState(&Child->Context, CHILD_STATE_STARTED);
    if (record != NULL && !record->StartCounted) {
        record->StartCounted = 1;
        InterlockedIncrement(&Bus->StartedChildCount);
        InterlockedDecrement(&Bus->UnstartedChildCount);
        if (InterlockedDecrement(&Bus->FirstStartPendingCount) == 0 && BusSelectiveSuspendActive(Bus) &&
            Bus->IdleHoldOff > 1) {
            Bus->IdleHoldOff = 1;
        }
    }
    return STATUS_SUCCESS;
}

static NTSTATUS OnChildQueryRemove(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                   PBOOLEAN Passed)
{
    AddIdleHoldOff(Bus);
    MoveChildState(&Child->Context, CHILD_STATE_REMOVE_PENDING);
    return STATUS_SUCCESS;
}

// The device object stays: the child is still present on the bus and is
// reported again at the next relations query.
static NTSTATUS OnChildRemove(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                              PBOOLEAN Passed)
{
    UncountStartedChild(Bus, ChildFunctionRecord(Child), TRUE);
    ReleaseMcpcOwnership(ChildFunctionRecord(Child));
    ReleaseChildPowerRequests(Bus, ChildFunctionRecord(Child), STATUS_DELETE_PENDING);
    MoveChildState(&Child->Context, CHILD_STATE_IDLE);
    return STATUS_SUCCESS;
}

static NTSTATUS OnChildCancelRemove(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                    PBOOLEAN Passed)
{
    if (Child->Context.PnpState == CHILD_STATE_REMOVE_PENDING) {
        Child->Context.PnpState = Child->Context.PreviousPnpState;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS OnChildStop(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                            PBOOLEAN Passed)
{
    UncountStartedChild(Bus, ChildFunctionRecord(Child), FALSE);
    ReleaseMcpcOwnership(ChildFunctionRecord(Child));
    MoveChildState(&Child->Context, CHILD_STATE_STOPPED);
    return STATUS_SUCCESS;
}

static NTSTATUS OnChildQueryStop(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                 PBOOLEAN Passed)
{
    MoveChildState(&Child->Context, CHILD_STATE_STOP_PENDING);
    return STATUS_SUCCESS;
}

static NTSTATUS OnChildCancelStop(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                  PBOOLEAN Passed)
{
    if (Child->Context.PnpState == CHILD_STATE_STOP_PENDING) {
        Child->Context.PnpState = Child->Context.PreviousPnpState;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ChildQueryDeviceRelations(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) {
        return Irp->IoStatus.Status;
    }
    PDEVICE_RELATIONS earlier = (PDEVICE_RELATIONS)Irp->IoStatus.Information;
    if (earlier != NULL) {
        for (ULONG index = 0; index < earlier->Count; ++index) {
            ObDereferenceObject(earlier->Objects[index]);
        }
        ExFreePool(earlier);
        Irp->IoStatus.Information = 0;
    }
    PDEVICE_RELATIONS relations =
        (PDEVICE_RELATIONS)ExAllocatePoolWithTag(NonPagedPool, sizeof(DEVICE_RELATIONS), FRAMEWORK_POOL_TAG);
    if (relations == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(relations, sizeof(*relations));
    relations->Count = 1;
    relations->Objects[0] = Child->Context.DeviceObject;
    ObReferenceObjectByPointer(Child->Context.DeviceObject, 0, NULL, KernelMode);
    Irp->IoStatus.Information = (ULONG_PTR)relations;
    return STATUS_SUCCESS;
}

static NTSTATUS OnChildRelations(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                 PBOOLEAN Passed)
{
    return ChildQueryDeviceRelations(Child, Irp, Stack);
}

static NTSTATUS OnChildPassOn(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                              PBOOLEAN Passed)
{
    return PassToNextDevice(Child, Irp, Passed);
}

// The child's idle D-state: the last of the S1 to S3 mappings that is
// lighter than D3, and D2 for D0, none or unspecified.
static ULONG ChildIdleDeviceState(const DEVICE_CAPABILITIES *Capabilities)
{
    ULONG state = PowerDeviceUnspecified;
    for (ULONG system = PowerSystemSleeping1; system <= PowerSystemSleeping3; ++system) {
        if ((ULONG)Capabilities->DeviceState[system] < (ULONG)PowerDeviceD3) {
            state = (ULONG)Capabilities->DeviceState[system];
        }
    }
    if (state == PowerDeviceUnspecified || state == PowerDeviceD0) {
        state = PowerDeviceD2;
    }
    return state;
}

NTSTATUS ChildQueryCapabilities(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    BusExtension *bus = ChildBusExtension(Child);
    FunctionRecord *record = ChildFunctionRecord(Child);
    if (bus == NULL || Child->Context.LowerDeviceObject == NULL || bus->BusContext == NULL || record == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = ForwardIrpAndWait(Child->Context.LowerDeviceObject, Irp);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    OsVersionCode code = bus->BusContext->Driver->OsVersion;
    PDEVICE_CAPABILITIES capabilities = Stack->Parameters.DeviceCapabilities.Capabilities;
    if (code == OS_VERSION_LEGACY || capabilities == NULL) {
        return status;
    }
    capabilities->EjectSupported = 0;
    capabilities->D1Latency = 0;
    capabilities->D2Latency = 0;
    capabilities->D3Latency = 0;
    capabilities->Removable = code >= OS_VERSION_KEEPS_REMOVABLE ? 0 : (bus->BusContext->RemovableChildren != 0);
    capabilities->SilentInstall = 0;
    capabilities->SurpriseRemovalOK = 0;
    capabilities->Address = record->Interface != NULL ? record->Interface->InterfaceNumber : 0;
    capabilities->UINumber = 0xFFFFFFFF;
    capabilities->NoDisplayInUI = record->HideInUI ? 1 : 0;
    Child->Context.IdleDeviceState = ChildIdleDeviceState(capabilities);
    return status;
}

static NTSTATUS OnChildCapabilities(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                    PBOOLEAN Passed)
{
    return ChildQueryCapabilities(Child, Irp, Stack);
}

// A string descriptor of the handset as a new pool text, or null.
static PWSTR ReadStringText(BusExtension *Bus, UCHAR Index, LCID LocaleId, NTSTATUS *Status)
{
    *Status = STATUS_SUCCESS;
    PUCHAR descriptor = GetStringDescriptor(Status, Bus->BusFdo, Index, (USHORT)(LocaleId & 0xFFFF));
    if (descriptor == NULL) {
        return NULL;
    }
    PWSTR text = NULL;
    // bLength cannot pass the 255-byte buffer the descriptor was read into.
    ULONG length = descriptor[0];
    if (NT_SUCCESS(*Status) && length > 2) {
        UNICODE_STRING formatted = {0, 0, NULL};
        *Status = FormatCountedString(&formatted, 1, L"%B", descriptor + 2, (ULONG64)((length - 2) / 2));
        if (NT_SUCCESS(*Status)) {
            text = formatted.Buffer;
        } else {
            FreeCountedString(&formatted);
        }
    }
    ExFreePool(descriptor);
    return text;
}

// Puts a text into the IRP's Information; a text a driver above put there
// is replaced, not leaked.
static VOID ReplaceIrpText(PIRP Irp, PWSTR Text)
{
    if (Irp->IoStatus.Information != 0) {
        ExFreePool((PVOID)Irp->IoStatus.Information);
    }
    Irp->IoStatus.Information = (ULONG_PTR)Text;
}

// A function without a string of its own is described by the scenario, or
// by no text at all.
static NTSTATUS ReplyWithScenarioDescription(BusExtension *Bus, FunctionRecord *Record, PIRP Irp, LCID LocaleId)
{
    PWSTR description = NULL;
    if (!NT_SUCCESS(ReadScenarioDescription(Bus->BusFdo, Record, &description, LocaleId))) {
        return Irp->IoStatus.Status;
    }
    if (description != NULL) {
        ReplaceIrpText(Irp, description);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ChildQueryDeviceText(ChildPdoExtension *Child, PIRP Irp, DEVICE_TEXT_TYPE TextType, LCID LocaleId)
{
    BusExtension *bus = ChildBusExtension(Child);
    FunctionRecord *record = ChildFunctionRecord(Child);
    if (bus == NULL || record == NULL) {
        return Irp->IoStatus.Status;
    }
    UCHAR index;
    if (TextType == DeviceTextLocationInformation) {
        index = bus->BusContext->DeviceDescriptor != NULL ? bus->BusContext->DeviceDescriptor->iProduct : 0;
    } else if (TextType == DeviceTextDescription) {
        index = record->FunctionStringIndex;
        if (index == 0) {
            return ReplyWithScenarioDescription(bus, record, Irp, LocaleId);
        }
    } else {
        return Irp->IoStatus.Status;
    }
    if (index == 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status;
    PWSTR text = ReadStringText(bus, index, LocaleId, &status);
    if (text == NULL) {
        return NT_SUCCESS(status) ? STATUS_SUCCESS : Irp->IoStatus.Status;
    }
    ReplaceIrpText(Irp, text);
    return STATUS_SUCCESS;
}

static NTSTATUS OnChildText(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                            PBOOLEAN Passed)
{
    if (Bus->BusContext->Driver->OsVersion == OS_VERSION_LEGACY) {
        return Irp->IoStatus.Status;
    }
    return ChildQueryDeviceText(Child, Irp, Stack->Parameters.QueryDeviceText.DeviceTextType,
                                Stack->Parameters.QueryDeviceText.LocaleId);
}

static NTSTATUS OnChildId(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                          PBOOLEAN Passed)
{
    return ChildQueryId(Child, Irp, Stack->Parameters.QueryId.IdType);
}

static NTSTATUS OnChildDeviceState(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                   PBOOLEAN Passed)
{
    // The start was counted at START_DEVICE already.
    return Irp->IoStatus.Status;
}

static NTSTATUS OnChildUsageNotification(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp,
                                         PIO_STACK_LOCATION Stack, PBOOLEAN Passed)
{
    // No paging, hibernation or dump file on a child.
    return STATUS_UNSUCCESSFUL;
}

static NTSTATUS OnChildSurpriseRemoval(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                       PBOOLEAN Passed)
{
    MoveChildState(&Child->Context, CHILD_STATE_SURPRISE_REMOVED);
    Bus->IdleState = BUS_IDLE_SURPRISE_REMOVED;
    // Whether or not the bus device's selective suspend is still active: its
    // removal may have ended it already, and a held request must not
    // outlive its child.
    CompleteChildIdleRequests(Bus->BusContext);
    // An owner that went away must not keep the MCPC interface from the
    // other children.
    ReleaseMcpcOwnership(ChildFunctionRecord(Child));
    // The counters are left as they are; the removal that follows gives
    // the start back.
    return STATUS_SUCCESS;
}

static NTSTATUS OnChildLegacyBusInformation(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp,
                                            PIO_STACK_LOCATION Stack, PBOOLEAN Passed)
{
    if (Bus->BusContext->Driver->OsVersion == OS_VERSION_LEGACY) {
        return PassToNextDevice(Child, Irp, Passed);
    }
    return Irp->IoStatus.Status;
}

static NTSTATUS OnChildOtherMinor(ChildPdoExtension *Child, BusExtension *Bus, PIRP Irp, PIO_STACK_LOCATION Stack,
                                  PBOOLEAN Passed)
{
    return Irp->IoStatus.Status;
}

#define CHILD_PNP_MINOR_COUNT (IRP_MN_QUERY_LEGACY_BUS_INFORMATION + 1)

static const ChildPnpRoutine ChildPnpTable[CHILD_PNP_MINOR_COUNT] = {
    OnChildStart,                // START_DEVICE
    OnChildQueryRemove,          // QUERY_REMOVE_DEVICE
    OnChildRemove,               // REMOVE_DEVICE
    OnChildCancelRemove,         // CANCEL_REMOVE_DEVICE
    OnChildStop,                 // STOP_DEVICE
    OnChildQueryStop,            // QUERY_STOP_DEVICE
    OnChildCancelStop,           // CANCEL_STOP_DEVICE
    OnChildRelations,            // QUERY_DEVICE_RELATIONS
    OnChildPassOn,               // QUERY_INTERFACE
    OnChildCapabilities,         // QUERY_CAPABILITIES
    OnChildOtherMinor,           // QUERY_RESOURCES
    OnChildOtherMinor,           // QUERY_RESOURCE_REQUIREMENTS
    OnChildText,                 // QUERY_DEVICE_TEXT
    OnChildOtherMinor,           // FILTER_RESOURCE_REQUIREMENTS
    OnChildOtherMinor,           // 0x0E
    OnChildOtherMinor,           // READ_CONFIG
    OnChildOtherMinor,           // WRITE_CONFIG
    OnChildOtherMinor,           // EJECT
    OnChildOtherMinor,           // SET_LOCK
    OnChildId,                   // QUERY_ID
    OnChildDeviceState,          // QUERY_PNP_DEVICE_STATE
    OnChildPassOn,               // QUERY_BUS_INFORMATION
    OnChildUsageNotification,    // DEVICE_USAGE_NOTIFICATION
    OnChildSurpriseRemoval,      // SURPRISE_REMOVAL
    OnChildLegacyBusInformation, // QUERY_LEGACY_BUS_INFORMATION
};

static NTSTATUS CompleteChildPnp(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// An orphan answers only its own removal, which deletes it.
static NTSTATUS OrphanPnp(PDEVICE_OBJECT ChildDevice, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->MajorFunction == IRP_MJ_PNP && Stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        CompleteChildPnp(Irp, STATUS_SUCCESS);
        return DeleteOrphanedChild(ChildDevice);
    }
    return CompleteChildPnp(Irp, STATUS_DELETE_PENDING);
}

NTSTATUS ChildPnp(PDEVICE_OBJECT ChildDevice, PIRP Irp)
{
    ChildPdoExtension *child = (ChildPdoExtension *)ChildDevice->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    BusExtension *bus = ChildBusExtension(child);
    if (bus == NULL) {
        return OrphanPnp(ChildDevice, Irp, stack);
    }
    if (child->Context.PnpState == CHILD_STATE_DELETED) {
        return CompleteChildPnp(Irp, STATUS_DELETE_PENDING);
    }
    if (stack->MajorFunction != IRP_MJ_PNP) {
        return CompleteChildPnp(Irp, STATUS_NOT_SUPPORTED);
    }
    // A suspended composite device comes back first, as for any request.
    UCHAR woke = 0;
    BOOLEAN waking = WakeBusForChildPnp(bus, stack->MinorFunction, &woke);
    ChildPnpRoutine routine =
        stack->MinorFunction < CHILD_PNP_MINOR_COUNT ? ChildPnpTable[stack->MinorFunction] : OnChildOtherMinor;
    BOOLEAN passed = FALSE;
    NTSTATUS status = routine(child, bus, Irp, stack, &passed);
    if (waking) {
        RestartBusIdleAfterChildPnp(bus, woke);
    }
    if (passed) {
        return status;
    }
    return CompleteChildPnp(Irp, status);
}
