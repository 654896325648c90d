// The PortContext of a serial port device: built at AddDevice from the
// driver-key parameters, freed at the device's destruction, and the port's
// selective-suspend idle test.
#include "serial_internal.h"

// Line defaults.
#define DEFAULT_WORD_LENGTH 7
#define DEFAULT_DATA_MASK 0x7F
#define FULL_DATA_MASK 0xFF
#define DEFAULT_XON_CHAR 0x11
#define DEFAULT_XOFF_CHAR 0x13
#define OVERRIDE_TIMEOUT_MINIMUM_MS 50u
#define HUNDRED_NS_PER_MS 10000LL

// Read interval timer periods.
#define SHORT_POLL_AMOUNT (-1LL)
// Due times in the kernel are relative when negative and count units of 100 ns, so this is one
// second and SHORT_POLL_AMOUNT is 100 ns.
#define LONG_POLL_AMOUNT (-10000000LL)
#define CUT_OVER_AMOUNT 200000000LL

// Yields null when the device has no context or its DriverRecord is empty, which is the case
// before CreatePortContext attaches the record and after FreePortContext clears it. Callers that
// can run at those times must test the result.
PortContext *GetPortContext(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    return context != NULL ? (PortContext *)context->DriverRecord : NULL;
}

// The NullHook overloads share one name, and the function pointer type being initialised selects
// the matching one. A hook of this kind reports success without doing anything.
NTSTATUS NullHook(PDEVICE_OBJECT DeviceObject)
{
    return STATUS_SUCCESS;
}

NTSTATUS NullHook(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    return STATUS_SUCCESS;
}

NTSTATUS NullHook(DriverContext *Driver)
{
    return STATUS_SUCCESS;
}

// Leaves *CompleteNow as the caller set it. A caller that starts with 1, as SendModemStatusPoll
// does, therefore completes the IRP itself with the returned success.
NTSTATUS NullHook(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return STATUS_SUCCESS;
}

NTSTATUS NullHook(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    return STATUS_SUCCESS;
}

VOID EmptyHook(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State) {}

VOID EmptyHook(DriverContext *Driver) {}

VOID EmptyHook(PVOID Target, USHORT Index, USHORT Value) {}

VOID EmptyHook(PVOID Target, USHORT Index) {}

// A request block for the lower device: one stack location more than its
// stack, zero-filled and not yet initialised.
static PIRP AllocatePreallocatedIrp(DeviceContext *Context)
{
    CCHAR stackSize = (CCHAR)(Context->LowerDeviceObject->StackSize + 1);
    return (PIRP)AllocatePortPool(IoSizeOfIrp(stackSize), SERIAL_IRP_POOL_TAG);
}

static PURB AllocatePreallocatedUrb(void)
{
    return (PURB)AllocatePortPool(sizeof(URB), SERIAL_POOL_TAG);
}

// Hangs each allocation on the port as soon as it is made and undoes nothing on failure, because
// FreePortContext releases whatever is present. RingSize and the lower device object must be set
// before the call.
static NTSTATUS AllocateRingAndRequests(PortContext *Port, DeviceContext *Context)
{
    Port->Ring = (ReceiveRing *)AllocatePortPool(sizeof(ReceiveRing), SERIAL_POOL_TAG);
    if (Port->Ring == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUCHAR buffer = (PUCHAR)AllocatePortPool(Port->RingSize, SERIAL_POOL_TAG);
    // The ring record is already attached, with Base still null from the zero-filled allocation,
    // so FreePortContext frees the record alone.
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // End points one past the last byte, so a ring of 4096 bytes spans Base to Base + 4096. Both
    // pointers start at Base, the state of a ring that has received nothing.
    Port->Ring->BeginWord = RECEIVE_RING_BEGIN_WORD;
    Port->Ring->Base = buffer;
    Port->Ring->End = buffer + Port->RingSize;
    Port->Ring->ReadPointer = buffer;
    Port->Ring->WritePointer = buffer;
    Port->Ring->EndWord = RECEIVE_RING_END_WORD;

    Port->ReceiveIrp = AllocatePreallocatedIrp(Context);
    Port->ReceiveUrb = AllocatePreallocatedUrb();
    Port->ReceivePipeResetIrp = AllocatePreallocatedIrp(Context);
    Port->ReceivePipeResetUrb = AllocatePreallocatedUrb();
    Port->TransmitPipeResetIrp = AllocatePreallocatedIrp(Context);
    Port->TransmitUrb = AllocatePreallocatedUrb();
    Port->TransmitPipeResetUrb = AllocatePreallocatedUrb();
    // All seven requests are attempted before this single test. Any mix of null and valid pointers
    // can reach FreePortContext, which skips the null ones.
    if (Port->ReceiveIrp == NULL || Port->ReceiveUrb == NULL || Port->ReceivePipeResetIrp == NULL ||
        Port->ReceivePipeResetUrb == NULL || Port->TransmitPipeResetIrp == NULL || Port->TransmitUrb == NULL ||
        Port->TransmitPipeResetUrb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

// The engines' DPCs are initialised by the engines that own their routines;
// the port initialises its locks, queues and timers.
static VOID InitializePortObjects(PortContext *Port)
{
    KeInitializeEvent(&Port->ReceiveEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Port->OfflineEvent, NotificationEvent, FALSE);
    // A non-null OfflineTable also tells FreePortContext that the timers and DPCs below were set
    // up. No step in this routine can fail, so the mark holds once the routine returns; any new
    // step that can fail must not come between the two.
    Port->OfflineTable = OfflineIoctlTable;
    Port->OfflineTableCount = SERIAL_IOCTL_COUNT;
    Port->ClassOpens = 0;
    KeInitializeMutex(&Port->ClassOpenMutex, 0);
    InitializeListHead(&Port->ReadQueue.Irps);
    InitializeListHead(&Port->WriteQueue.Irps);
    InitializeListHead(&Port->MaskQueue.Irps);
    InitializeListHead(&Port->PurgeQueue.Irps);
    KeInitializeSpinLock(&Port->Lock);
    KeInitializeSpinLock(&Port->SyncLock);
    KeInitializeTimer(&Port->ReadTotalTimer);
    KeInitializeTimer(&Port->ReadIntervalTimer);
    KeInitializeTimer(&Port->WriteTotalTimer);
    InitializeWriteEngine(Port);
    InitializeWaitAndPurge(Port);
    InitializeReadEngine(Port);
}

static VOID ApplyLineDefaults(PortContext *Port, PDEVICE_OBJECT PhysicalDeviceObject)
{
    Port->SpecialChars.XonChar = DEFAULT_XON_CHAR;
    Port->SpecialChars.XoffChar = DEFAULT_XOFF_CHAR;
    // Both lines start asserted, and ModemControl below records the same state, so the handshake
    // settings and the stored line state agree from the outset.
    Port->Handflow.ControlHandShake = SERIAL_DTR_CONTROL;
    Port->Handflow.FlowReplace = SERIAL_RTS_CONTROL;
    Port->ModemControl = SERIAL_DTR_STATE | SERIAL_RTS_STATE;
    Port->WordLength = DEFAULT_WORD_LENGTH;
    Port->StopBits = STOP_BIT_1;
    Port->Parity = NO_PARITY;
    Port->DataMask = DEFAULT_DATA_MASK;

    PWSTR lineControl = NULL;
    // The driver-key string is optional. Without it the port keeps 7 data bits, no parity, one
    // stop bit and the mask 0x7F. When it is read, the caller owns the string and frees it after
    // use.
    if (NT_SUCCESS(
            ReadDriverKeyString(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, L"InitialLineControl", &lineControl))) {
        ApplyInitialLineControl(Port, lineControl);
        ExFreePool(lineControl);
    }
}

// The suspend and hibernate heuristics word as the running system reads it.
static ULONG FixSuspendHeuristics(ULONG Value, OsVersionCode Code)
{
    // For codes 1 to 3 the SUSPEND_WHILE_OPEN bit that comes in is discarded and worked out again
    // from the other bits. Code 1 never gets it back; codes 2 and 3 do only with
    // SUSPEND_PER_SYSTEM, their own allow bit and no SUSPEND_REFUSED. A word of 0 under code 2
    // thus stays 0, and QuerySleepAllowed then keeps an open port from sleeping.
    if (Code >= 1 && Code <= 3) {
        Value &= ~SUSPEND_WHILE_OPEN;
        BOOLEAN perSystem =
            (Value & ~SUSPEND_WHILE_OPEN) != 0 && (Value & SUSPEND_REFUSED) == 0 && (Value & SUSPEND_PER_SYSTEM) != 0;
        if (perSystem && ((Code == 3 && (Value & SUSPEND_CODE_3_ALLOWS) != 0) ||
                          (Code == 2 && (Value & SUSPEND_CODE_2_ALLOWS) != 0))) {
            Value |= SUSPEND_WHILE_OPEN;
        }
        return Value;
    }
    // Outside codes 1 to 3 the default is the reverse: the bit is set even for a word of 0, and
    // only the first NT code, with both bits tested below, clears it again.
    Value |= SUSPEND_WHILE_OPEN;
    if ((Value & SUSPEND_PER_SYSTEM) != 0 && Code == OS_VERSION_NT_FIRST && (Value & SUSPEND_NT4_REFUSES) != 0) {
        Value &= ~SUSPEND_WHILE_OPEN;
    }
    return Value;
}

// Spreads the parameter block over the port's fields and adjusts the values that need limits or
// depend on one another. It must follow ApplyLineDefaults, since it may replace the data mask
// chosen there.
static VOID CopyPortParameters(PortContext *Port, DeviceContext *Context)
{
    const DeviceParameterBlock *parameters = Port->Parameters;
    Port->BaudRate = PortParameter(Port, PortParamInitialBaudRate);
    Port->AllowSuspendWhileOpen = PortParameter(Port, PortParamAllowSuspendWhileOpen);
    Port->ComRegistrationOff = PortParameter(Port, PortParamDisableCommPortRegistration);
    Port->DataMaskingOff = PortParameter(Port, PortParamSuppressDataMasking);
    // Overrides the mask left by the line defaults or the InitialLineControl string, so all eight
    // bits of a byte pass even with a word length of 7.
    if (Port->DataMaskingOff != 0) {
        Port->DataMask = FULL_DATA_MASK;
    }
    // The sense is inverted: a nonzero parameter gives 0 here, and a zero parameter gives 1.
    Port->StartReceiveAfterClassOpen = PortParameter(Port, PortParamWantClearFeaturePriorToClassOpen) == 0;
    Port->InitialTxPipeReset = PortParameter(Port, PortParamNeedInitialTxPipeReset);
    Port->PurgeHeuristics = PortParameter(Port, PortParamEnablePurgeHeuristics);
    Port->ModemStatusHeuristics = PortParameter(Port, PortParamEnableMdmStatusHeuristics);
    // SURPRISE_REMOVAL_ALWAYS is added whatever the driver key holds, so a key value of 0 cannot
    // turn those bits off.
    Port->SurpriseRemovalHeuristics =
        PortParameter(Port, PortParamEnableSurpriseRemovalHeuristics) | SURPRISE_REMOVAL_ALWAYS;

    ULONG suspend = PortParameter(Port, PortParamEnableSuspendHibernateHeuristics);
    if (suspend == 0 && Port->AllowSuspendWhileOpen != 0) {
        suspend = SUSPEND_WHILE_OPEN;
    }
    Port->SuspendHibernateHeuristics = FixSuspendHeuristics(suspend, PortOsVersion(Context));

    // Tests for the row itself, so without a driver-key value the context's existing UrbTimeout
    // stays in force. A value of 20 is raised to 50 ms and stored as 500,000 units of 100 ns; 2000
    // gives 20,000,000.
    if (parameters->Rows[PortParamOverrideTimeoutDelayMS].Present) {
        ULONG milliseconds = PortParameter(Port, PortParamOverrideTimeoutDelayMS);
        if (milliseconds < OVERRIDE_TIMEOUT_MINIMUM_MS) {
            milliseconds = OVERRIDE_TIMEOUT_MINIMUM_MS;
        }
        // 64-bit product: any driver-key value fits.
        Context->UrbTimeout = (LONGLONG)milliseconds * HUNDRED_NS_PER_MS;
    }
    Port->CloseProcessingHeuristics = PortParameter(Port, PortParamEnableCloseProcessingHeuristics);
    Port->XonXoffHeuristics = PortParameter(Port, PortParamEnableXonXoffProcessingHeuristics);
    Port->DelaySetLinkUntilOpen = PortParameter(Port, PortParamDelaySetLinkUntilOpen);
    Port->WriteHeuristics = PortParameter(Port, PortParamEnableWriteHeuristics);
    Port->OpenCloseNotificationControl = PortParameter(Port, PortParamEnableOpenCloseNotificationControl);
    // Configured selective suspend forces this setting to 1, whatever the parameter says.
    if (Context->SelectiveSuspendConfigured != 0) {
        Port->OpenCloseNotificationControl = 1;
    }
    Port->SelectiveSuspendHeuristics = PortParameter(Port, PortParamEnableSelectiveSuspendHeuristics);
    Port->CR3027 = PortParameter(Port, PortParamEnableCR3027);
    Port->BulkStreamOn = PortParameter(Port, PortParamEnableRxBulkStream);
    // The object count is read only when the stream is on, and is then held between the minimum
    // and the maximum, so a driver-key value of 0 or a huge one cannot set the count directly.
    if (Port->BulkStreamOn != 0) {
        ULONG objects = PortParameter(Port, PortParamNRxBulkStreamObjects);
        Port->BulkStreamObjects = objects > BULK_STREAM_OBJECTS_MAXIMUM   ? BULK_STREAM_OBJECTS_MAXIMUM
                                  : objects < BULK_STREAM_OBJECTS_MINIMUM ? BULK_STREAM_OBJECTS_MINIMUM
                                                                          : objects;
    }
    Port->AltModemStatus = PortParameter(Port, PortParamAltModemStatus) != 0;
}

// Builds the port in dependency order: parameters, ring size, memory, kernel objects, settings,
// and last the names by which the device can be found. A failure status can leave a partly built
// record attached, so the caller must still have FreePortContext run.
NTSTATUS CreatePortContext(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // With buffered I/O the read and write data arrive in the IRP's system buffer; the direct flag
    // is cleared because the two select different transfer methods. DO_EXCLUSIVE limits the device
    // to one open handle at a time.
    DeviceObject->Flags &= ~DO_DIRECT_IO;
    DeviceObject->Flags |= DO_BUFFERED_IO | DO_EXCLUSIVE;

    PortContext *port = (PortContext *)AllocatePortPool(sizeof(PortContext), SERIAL_POOL_TAG);
    if (port == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // From here on every failure leaves the partly built record to
    // FreePortContext.
    context->DriverRecord = port;

    NTSTATUS status = ReadDeviceParameters(&port->Parameters, PortParameterTable, PortParameterRowCount,
                                           context->PhysicalDeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    OsVersionCode code = PortOsVersion(context);
    // The size comes from the parameter block, so the block must be read first. The ring
    // allocation and the flow-control limits further down both use it.
    port->RingSize = ComputeRingSize(port->Parameters, code);
    // InitModemStatusPoller reaches the lower device through port->Device to size its IRP, so
    // these links must be in place before it runs.
    port->DeviceObject = DeviceObject;
    port->Device = context;

    status = AllocateRingAndRequests(port, context);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    InitializePortObjects(port);
    // Only NT-family systems get a poller. OnStopDevice and FreePortContext make the same family
    // test, and the three must stay in step.
    if (IsNtFamily(code)) {
        status = InitModemStatusPoller(DeviceObject);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    ApplyLineDefaults(port, context->PhysicalDeviceObject);
    CopyPortParameters(port, context);

    // Runs after CopyPortParameters, which assigns both heuristics words and would overwrite the
    // added bit. That bit makes LeaveD0 mark the port as in low power whenever it is open at the
    // transition.
    if (context->SelectiveSuspendConfigured != 0 && (port->SelectiveSuspendHeuristics & SS_HEURISTIC_IDLE_TEST) != 0) {
        context->CanIdle = IsPortIdle;
        port->CloseProcessingHeuristics |= CLOSE_HOLDS_LOW_POWER;
    }

    port->ShortPollAmount = SHORT_POLL_AMOUNT;
    port->LongPollAmount = LONG_POLL_AMOUNT;
    port->CutOverAmount = CUT_OVER_AMOUNT;
    // A ring of 4096 bytes gives an XonLimit of 2048 and an XoffLimit of 512. In the serial
    // interface the first counts bytes still buffered and the second counts free space left, so
    // the smaller XoffLimit is the nearly full end.
    port->Handflow.XonLimit = (LONG)(port->RingSize / 2);
    port->Handflow.XoffLimit = (LONG)(port->RingSize / 8);

    status = RegisterPersonalityInterfaces(DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The result of RegisterComPort is not taken, so creation succeeds whatever it did. With
    // registration off, the symbolic link is made here instead, and its failure does fail the
    // creation.
    if (port->ComRegistrationOff == 0) {
        RegisterComPort(DeviceObject);
        return status;
    }
    return IoCreateUnprotectedSymbolicLink(&context->LinkName, &context->DeviceName);
}

static VOID FreeIfSet(PVOID *Memory)
{
    if (*Memory != NULL) {
        ExFreePool(*Memory);
        *Memory = NULL;
    }
}

// Accepts a record from any stage of CreatePortContext, and a second call finds no port and
// returns. Links, the port manager entry and interfaces go first, while the record they refer to
// still exists.
VOID FreePortContext(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    if (port == NULL) {
        return;
    }
    DeletePortLinks(DeviceObject);
    PVOID handle = port->PortManagerHandle;
    if (handle != NULL) {
        port->PortManagerHandle = NULL;
        TQCM_RemoveSerialDevice(handle);
    }
    DisableDeviceInterfaces(DeviceObject);

    // A port whose build failed before its objects were set up has no
    // timers to cancel.
    if (port->OfflineTable != NULL) {
        // The timers are cancelled before the DPCs are taken off the queue, because a timer that
        // expired in between could queue its DPC again.
        KeCancelTimer(&port->ReadTotalTimer);
        KeCancelTimer(&port->ReadIntervalTimer);
        KeCancelTimer(&port->WriteTotalTimer);
        KeRemoveQueueDpc(&port->WriteCompleteDpc);
        KeRemoveQueueDpc(&port->WriteTotalTimeoutDpc);
        KeRemoveQueueDpc(&port->KillAllDpc);
        KeRemoveQueueDpc(&port->CompleteWaitDpc);
    }

    FreeIfSet((PVOID *)&port->TransmitUrb);
    FreeIfSet((PVOID *)&port->TransmitPipeResetIrp);
    FreeIfSet((PVOID *)&port->TransmitPipeResetUrb);
    FreeIfSet((PVOID *)&port->ReceivePipeResetUrb);
    FreeIfSet((PVOID *)&port->ReceiveUrb);
    FreeIfSet((PVOID *)&port->ReceiveIrp);
    FreeIfSet((PVOID *)&port->ReceivePipeResetIrp);
    FreeIfSet((PVOID *)&port->PacketBuffer);

    if (port->Ring != NULL) {
        // The data buffer is reachable only through the ring record, so it must be freed before
        // the record is zeroed and released.
        FreeIfSet((PVOID *)&port->Ring->Base);
        RtlZeroMemory(port->Ring, sizeof(*port->Ring));
        FreeIfSet((PVOID *)&port->Ring);
    }
    if (context != NULL && IsNtFamily(PortOsVersion(context))) {
        FreeModemStatusPoller(port);
    }
    FreeIfSet((PVOID *)&port->Parameters);
    ExFreePoolWithTag(port, SERIAL_POOL_TAG);
    // The context cannot be null here, since GetPortContext found the port through it. Clearing
    // the link makes later GetPortContext calls return null instead of the freed record.
    context->DriverRecord = NULL;
}

// Compares the traffic counters with those of the previous call, so the answer depends on how
// often it is called, and each call changes the state for the next. CreatePortContext installs it
// as the CanIdle callback.
BOOLEAN IsPortIdle(DeviceContext *Context)
{
    PortContext *port = (PortContext *)Context->DriverRecord;
    ULONG flags = Context->SelectiveSuspendFlags;
    BOOLEAN quiet = port->Statistics.ReceivedCount == port->IdleSnapshotReceived &&
                    port->Statistics.TransmittedCount == port->IdleSnapshotTransmitted;
    // A closed port needs only nonzero flags without busy bits. An open one must also have a
    // CreateCount of at most 1, no hold-off bit and no traffic since the last test.
    BOOLEAN idle = flags != 0 && (flags & SS_IDLE_BUSY_BITS) == 0 &&
                   (port->Opens == 0 || (Context->CreateCount <= 1 &&
                                         (port->SelectiveSuspendHeuristics & SS_HEURISTIC_HOLD_OFF) == 0 && quiet));
    // The snapshots move on even when the answer is busy. With 100 bytes received against a
    // snapshot of 80 an open port is busy now, but if the count is still 100 next time it passes
    // as quiet.
    port->IdleSnapshotReceived = port->Statistics.ReceivedCount;
    port->IdleSnapshotTransmitted = port->Statistics.TransmittedCount;
    // The first test after the timer start only clears the flag and keeps CreateCount; a test that
    // finds the flag clear resets the count. The flag is cleared by an interlocked operation so
    // that a concurrent change to another bit is not lost.
    if ((flags & SS_FLAG_TIMER_STARTED) != 0) {
        InterlockedAnd((LONG volatile *)&Context->SelectiveSuspendFlags, ~(LONG)SS_FLAG_TIMER_STARTED);
    } else {
        Context->CreateCount = 0;
    }
    return idle;
}
