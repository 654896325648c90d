// The bus device's lifecycle: the hooks the framework calls at AddDevice,
// start, stop, query-remove, surprise removal and removal, and the query of
// the physical device's instance ID that the children's IDs are made from.
#include "bus.h"

BusExtension *GetBusExtension(PDEVICE_OBJECT BusDevice)
{
    DeviceContext *context = GetDeviceContext(BusDevice);
    if (context == NULL) {
        return NULL;
    }
    return (BusExtension *)context->DriverRecord;
}

BOOLEAN BusSelectiveSuspendActive(const BusExtension *Bus)
{
    return Bus != NULL && Bus->BusContext != NULL && Bus->BusContext->SelectiveSuspendFlags != 0;
}

static VOID SetBusIdleStateIfActive(BusExtension *Bus, ULONG State)
{
    if (BusSelectiveSuspendActive(Bus)) {
        Bus->IdleState = State;
    }
}

NTSTATUS QueryInstanceId(PDEVICE_OBJECT DeviceObject, PWSTR *InstanceId)
{
    if (DeviceObject == NULL || InstanceId == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *InstanceId = NULL;
    if (DeviceObject->StackSize <= 0) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT size = IoSizeOfIrp(DeviceObject->StackSize);
    PIRP irp = (PIRP)ExAllocatePoolWithTag(NonPagedPool, size, FRAMEWORK_IRP_POOL_TAG);
    if (irp == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(irp, size);
    IoInitializeIrp(irp, size, DeviceObject->StackSize);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_ID;
    next->Parameters.QueryId.IdType = BusQueryInstanceID;
    NTSTATUS status = CallLowerAndWait(DeviceObject, irp);
    if (NT_SUCCESS(status)) {
        *InstanceId = (PWSTR)irp->IoStatus.Information;
    }
    ExFreePoolWithTag(irp, FRAMEWORK_IRP_POOL_TAG);
    return status;
}

static VOID FreeBusExtension(DeviceContext *Context, BusExtension *Bus)
{
    Context->DriverRecord = NULL;
    ExFreePoolWithTag(Bus, FRAMEWORK_POOL_TAG);
}

// The scenario's FakeMissingInterfaces: placeholder interfaces are
// recognised when it is set. A scenario without the value, or a device
// without a scenario, keeps the mode as it is.
static NTSTATUS ApplyPlaceholderSetting(DeviceContext *Context)
{
    BOOLEAN present = FALSE;
    ULONG scenario = ReadScenarioNumber(Context->PhysicalDeviceObject, &present);
    if (!present) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING name = {0, 0, NULL};
    NTSTATUS status =
        FormatCountedString(&name, 1, L"Scenarios\\scenario_%u\\FakeMissingInterfaces", (unsigned int)scenario);
    if (NT_SUCCESS(status)) {
        ULONG fake = 0;
        QueryDriverKeyInteger(Context->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, name.Buffer, &fake);
        if (fake != 0 && Context->PlaceholderInterfaceMode == 0) {
            Context->PlaceholderInterfaceMode = 1;
        }
    }
    FreeCountedString(&name);
    return status;
}

NTSTATUS OnBusDeviceAdded(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceObject->Flags |= DO_POWER_PAGABLE;
    BusExtension *bus = (BusExtension *)ExAllocatePoolWithTag(NonPagedPool, sizeof(BusExtension), FRAMEWORK_POOL_TAG);
    if (bus == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zero-filled: in no instance group until it joins one.
    RtlZeroMemory(bus, sizeof(*bus));
    NTSTATUS status = QueryInstanceId(context->PhysicalDeviceObject, &bus->ParentInstanceId);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(bus, FRAMEWORK_POOL_TAG);
        return status;
    }
    context->DriverRecord = bus;
    bus->BusContext = context;
    bus->BusFdo = DeviceObject;
    InitializeRequestQueue(bus);

    // A failure from here on leaves the record linked: the framework's
    // failure path runs RemoveAllChildren and OnBusRemove, which free it.
    status = RegisterPersonalityInterfaces(DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = JoinInstanceGroup(bus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ApplyPlaceholderSetting(context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ApplySystemFixes(DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    InstallBusIdleAggregation(context);
    return STATUS_SUCCESS;
}

// Reads a DWORD of the bus device's driver key into Value, which a missing
// value leaves as it is.
static VOID ReadBusSetting(DeviceContext *Context, PCWSTR Name, ULONG *Value)
{
    ULONG read = *Value;
    if (NT_SUCCESS(ReadDriverKeyDword(Context->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, Name, &read))) {
        *Value = read;
    }
}

// Discovery, scenario and ID pass of the first start.
static NTSTATUS EnumerateFunctions(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, BusExtension *Bus)
{
    ConfigurationNode *configuration =
        Context->Configuration != NULL ? Context->Configuration->SelectedConfiguration : NULL;
    NTSTATUS status = STATUS_SUCCESS;
    Bus->FunctionTree = BuildFunctionTree(&status, configuration);
    if (Bus->FunctionTree == NULL) {
        // No tree without a failure status: a configuration without
        // interfaces, which has nothing to enumerate.
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    FunctionRecord *first = Bus->FunctionTree->FirstSubRecord;
    status = ApplyScenarioSettings(DeviceObject, first, Bus);
    // The scenario's additional interfaces may have moved the first record
    // under another: the top level is read again.
    first = Bus->FunctionTree->FirstSubRecord;
    if (!NT_SUCCESS(status) || first == NULL) {
        return status;
    }
    FunctionRecord *record = first;
    do {
        if (!record->Disabled) {
            status = BuildChildIds(DeviceObject, record);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        record = record->NextSibling;
    } while (record != first);
    return STATUS_SUCCESS;
}

NTSTATUS OnBusStarted(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    BusExtension *bus = GetBusExtension(DeviceObject);
    if (context == NULL || bus == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // TestMode keeps its earlier value when the value has gone; the other
    // settings start from 0 at every start.
    ReadBusSetting(context, L"TestMode", &bus->TestModeSetting);
    bus->HashPolicySetting = 0;
    ReadBusSetting(context, L"IdDescriptorHashPolicy", &bus->HashPolicySetting);
    bus->InstancePolicySetting = 0;
    ReadBusSetting(context, L"MultipleInstancePolicy", &bus->InstancePolicySetting);
    bus->PerModeChildrenSetting = 0;
    ReadBusSetting(context, L"EnableChildPerTAMode", &bus->PerModeChildrenSetting);

    if (context->Driver == NULL || context->Driver->OsVersion == OS_VERSION_LEGACY) {
        return STATUS_NOT_SUPPORTED;
    }
    // A tree kept from an earlier start is reused unchanged, and so is the
    // outcome of the pass that built it: a restart must not report children
    // whose scenario or ID pass failed.
    if (bus->FunctionTree == NULL) {
        bus->EnumerationStatus = EnumerateFunctions(DeviceObject, context, bus);
    }
    // The bus device asks for wait-wake only for its children: the
    // framework's own arming wants the flag at exactly 1.
    if (context->WakeEnabled != 0) {
        InterlockedIncrement((volatile LONG *)&context->WakeEnabled);
    }
    if (context->SelectiveSuspendConfigured != 0) {
        bus->IdleState = BUS_IDLE_RUNNING;
    }
    return bus->TestModeSetting == 1 ? STATUS_SUCCESS : bus->EnumerationStatus;
}

NTSTATUS OnBusStop(PDEVICE_OBJECT DeviceObject)
{
    BusExtension *bus = GetBusExtension(DeviceObject);
    if (bus == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    bus->BusStopped = 1;
    SetBusIdleStateIfActive(bus, BUS_IDLE_STOPPED);
    return STATUS_SUCCESS;
}

NTSTATUS OnBusQueryRemove(PDEVICE_OBJECT DeviceObject)
{
    BusExtension *bus = GetBusExtension(DeviceObject);
    if (bus == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    SetBusIdleStateIfActive(bus, BUS_IDLE_REMOVE_PENDING);
    return STATUS_SUCCESS;
}

VOID OnBusSurpriseRemoval(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    BusExtension *bus = GetBusExtension(DeviceObject);
    if (context == NULL || bus == NULL) {
        return;
    }
    SetBusIdleStateIfActive(bus, BUS_IDLE_SURPRISE_REMOVED);
    DisableDeviceInterfaces(DeviceObject);
    DeleteDeviceNames(context);
}

VOID OnBusRemove(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    BusExtension *bus = GetBusExtension(DeviceObject);
    if (context == NULL || bus == NULL) {
        return;
    }
    SetBusIdleStateIfActive(bus, BUS_IDLE_REMOVED);
    RemoveAllChildren(DeviceObject);
    LeaveInstanceGroup(bus);
    if (bus->ParentInstanceId != NULL) {
        ExFreePool(bus->ParentInstanceId);
        bus->ParentInstanceId = NULL;
    }
    FreeFunctionTree(bus->FunctionTree);
    bus->FunctionTree = NULL;
    DisableDeviceInterfaces(DeviceObject);
    FreeBusExtension(context, bus);
}
