// The USB driver framework's public records and services: how a driver
// describes itself (DriverPersonality), the per-driver-object and per-device
// records, request admission and the framework's device, name and registry
// services. Every driver of the set is built on it; each driver image keeps
// its own framework state.
#pragma once

#include "kernel_api.h"
#include "deferred_timer.h"
#include "request_history.h"
#include "support_services.h"

struct DriverContext;
struct DeviceContext;
struct ConfigurationTree;
struct InterfaceBinding;
struct InterfaceClassOps;
struct _USB_IDLE_CALLBACK_INFO;
struct _USB_DEVICE_DESCRIPTOR;
struct _USB_CONFIGURATION_DESCRIPTOR;

#define FRAMEWORK_MAJOR_COUNT 28 // IRP_MJ_CREATE (0x00) .. IRP_MJ_PNP (0x1B)

#define PERSONALITY_BEGIN_WORD 0x598464C1u
#define PERSONALITY_END_WORD 0xB91811D1u
#define DRIVER_INFO_BEGIN_WORD 0xDEAFCAFEu
#define DRIVER_INFO_END_WORD 0xEFACFAEDu

// Pool tags, first character in the low byte as the tools display them.
#define FRAMEWORK_TAG(a, b, c, d) ((ULONG)(a) | ((ULONG)(b) << 8) | ((ULONG)(c) << 16) | ((ULONG)(d) << 24))
#define FRAMEWORK_POOL_TAG FRAMEWORK_TAG('T', 'Q', 'g', 'z')         // records, strings, buffers
#define FRAMEWORK_STRING_POOL_TAG FRAMEWORK_TAG('T', 'Q', 'g', 'p')  // duplicated counted strings
#define FRAMEWORK_HISTORY_POOL_TAG FRAMEWORK_TAG('T', 'Q', 'P', 'L') // the request history
#define FRAMEWORK_IRP_POOL_TAG FRAMEWORK_TAG('I', 'r', 'p', ' ')     // IRPs the framework allocates

// ---------------------------------------------------------------------------
// OsVersionCode: the classification of the running system reported by
// TQWH_QuerySystemVersion. Code 1 is the legacy system; the framework only
// compares codes as small integers.
typedef LONG OsVersionCode;

#define OS_VERSION_LEGACY 1
// PNP and POWER take their second handler slots and full gates on every code
// but the legacy one. The ranges below are inclusive.
#define OS_VERSION_SYSTEM_CONTROL_FIRST 2     // a SYSTEM_CONTROL gate is installed ...
#define OS_VERSION_SYSTEM_CONTROL_LAST 12     // ... from code 2 to code 12
#define OS_VERSION_REREADS_CR3329 4           // EnableCR3329 is read again from the driver key
#define OS_VERSION_INTERRUPT_INTERVAL_FIRST 4 // MinimumIntPipeInterval applies ...
#define OS_VERSION_INTERRUPT_INTERVAL_LAST 5  // ... on codes 4 and 5 only
#define OS_VERSION_SELECTIVE_SUSPEND 5        // selective suspend can be configured
#define OS_VERSION_EARLY_RESUME 7             // EnableCR3840 takes effect
#define OS_VERSION_KEEPS_REMOVABLE 12         // the capabilities keep their Removable bit

// ---------------------------------------------------------------------------
// Bits of the selective-suspend flag word (DeviceContext's
// SelectiveSuspendFlags, copied from SelectiveSuspendConfigured at start).
#define SS_FLAG_ARM_TIMER 0x1u                 // configured: arm the idle timer
#define SS_FLAG_ON 0x2u                        // configured: selective suspend on (the default mode)
#define SS_FLAG_ACCEPTED 0x4u                  // configured: accepted, tested by nothing on its own
#define SS_FLAG_AGGREGATED 0x8u                // configured (bus driver): idle decided by the children
#define SS_FLAG_WOKEN 0x10u                    // a request woke the device; idle detection held off
#define SS_FLAG_STOP_RESERVED 0x20u            // set by nothing; counted among the stop bits
#define SS_FLAG_TIMER_STARTED 0x80u            // the idle timer was (re)started and has not ticked since
#define SS_FLAG_STOP 0x100u                    // stopping for a PnP stop
#define SS_FLAG_REMOVAL 0x200u                 // stopping for query-stop, query-remove, removal
#define SS_FLAG_POWERING_UP 0x400u             // a D0 request of selective suspend is in flight
#define SS_FLAG_SYSTEM_POWER_IN_SUSPEND 0x800u // a system power IRP met the device in selective suspend

#define SS_MODE_BITS (SS_FLAG_ON | SS_FLAG_ACCEPTED | SS_FLAG_AGGREGATED)
#define SS_STOP_BITS (SS_FLAG_WOKEN | SS_FLAG_STOP_RESERVED | SS_FLAG_STOP | SS_FLAG_REMOVAL)
#define SS_GOING_AWAY_BITS (SS_FLAG_STOP | SS_FLAG_REMOVAL)
#define SS_IDLE_BUSY_BITS 0xFB0u // every bit from 0x10 up but 0x40: the default idle test answers busy

// Where the device's idle request stands (DeviceContext's IdleState).
#define IDLE_STATE_NONE 0
#define IDLE_STATE_SUBMITTED 1
#define IDLE_STATE_POWERING_DOWN 2
#define IDLE_STATE_SUSPENDED 3
#define IDLE_STATE_CANCELLING 4
#define IDLE_STATE_COMPLETED 5

// ---------------------------------------------------------------------------
// Personality hooks: the routines a driver lists in its DriverPersonality.
typedef NTSTATUS (*DriverEntryHook)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef NTSTATUS (*DriverContextCreatedHook)(DriverContext *Driver);
typedef VOID (*DriverContextDestroyedHook)(DriverContext *Driver);
typedef NTSTATUS (*DeviceStatusHook)(PDEVICE_OBJECT DeviceObject);
typedef VOID (*DeviceNotifyHook)(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS (*DeviceRelationsHook)(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp);
typedef NTSTATUS (*PowerQueryHook)(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                   DEVICE_POWER_STATE ProposedState);
typedef VOID (*DeviceStateHook)(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State);
typedef VOID (*QueryOutcomeHook)(PDEVICE_OBJECT DeviceObject, UCHAR Accepted);
typedef NTSTATUS (*ContextIrpHook)(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack);
typedef NTSTATUS (*ContextStatusHook)(DeviceContext *Context);
typedef NTSTATUS (*DeviceIrpStackHook)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack);
typedef VOID (*DeviceIrpHook)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef NTSTATUS (*DevicePowerDoneHook)(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG One, ULONG Phase);
typedef VOID (*DisconnectHook)(DeviceContext *Context);
typedef BOOLEAN (*IdleTestRoutine)(DeviceContext *Context);

// The classes of device interfaces a driver registers on its physical device.
struct PersonalityInterfaceList {
    ULONG Count;
    const GUID *const *Classes;
};

struct DriverInfo {
    ULONG BeginWord;
    const PersonalityInterfaceList *Interfaces;
    ULONG EndWord;
};

// One constant record per driver. A null hook selects the framework's default;
// a null per-major handler leaves its major on DefaultDispatch.
struct DriverPersonality {
    ULONG BeginWord;
    DriverEntryHook DriverEntry;
    PDRIVER_ADD_DEVICE AddDevice;
    PVOID ReservedRoutine1; // never called
    PVOID ReservedRoutine2; // never called
    DriverContextCreatedHook DriverContextCreated;
    DriverContextDestroyedHook DriverContextDestroyed;
    DeviceStatusHook DeviceAdded;
    DeviceNotifyHook DeviceRemoved;
    DeviceStatusHook DeviceStarted;
    DeviceStatusHook DeviceStop;
    DeviceRelationsHook DeviceRelations;
    DeviceNotifyHook PreRemove;
    DeviceStatusHook CreateLink;
    DeviceNotifyHook DeleteNames;
    PowerQueryHook PowerQuery;
    DeviceStateHook DeviceStateAgreed;
    DeviceStateHook DevicePower;
    DeviceStatusHook QueryRemove;
    QueryOutcomeHook RemoveQueryOutcome;
    DeviceStatusHook QueryStop;
    QueryOutcomeHook StopQueryOutcome;
    ContextIrpHook QueryInterface;
    DeviceNotifyHook SurpriseRemoval;
    ContextStatusHook ConfigurationChoice;
    DeviceStatusHook Configure;
    DeviceIrpStackHook QueryId;
    DeviceIrpHook SystemPower;
    DeviceIrpStackHook PnpDeviceState;
    DevicePowerDoneHook DevicePowerDone;
    PCWSTR LinkNameTemplate;
    PCWSTR DeviceNameTemplate;
    const InterfaceBinding *InterfaceBindings; // ends with an entry whose first field is null
    ULONG DeviceType;
    // Per-major handlers, in this order.
    PDRIVER_DISPATCH Create;
    PDRIVER_DISPATCH Close;
    PDRIVER_DISPATCH Cleanup;
    PDRIVER_DISPATCH DeviceControl;
    PDRIVER_DISPATCH InternalDeviceControl;
    PDRIVER_DISPATCH PnpLegacy;
    PDRIVER_DISPATCH Read;
    PDRIVER_DISPATCH Write;
    PDRIVER_DISPATCH QueryInformation;
    PDRIVER_DISPATCH SetInformation;
    PDRIVER_DISPATCH PowerLegacy;
    PDRIVER_DISPATCH Power;
    PDRIVER_DISPATCH Pnp;
    PDRIVER_DISPATCH SystemControl;
    PDRIVER_DISPATCH FlushBuffers;
    const DriverInfo *Information;
    ULONG EndWord;
};

// ---------------------------------------------------------------------------
// One per driver object; found through the driver's device objects.
struct DriverContext {
    PDRIVER_OBJECT DriverObject;
    volatile LONG DeviceCount;
    // Each null when the running system lacks the routine.
    TQWH_PO_CALL_DRIVER PoCallDriver;
    TQWH_PO_START_NEXT_POWER_IRP PoStartNextPowerIrp;
    TQWH_PO_REQUEST_POWER_IRP PoRequestPowerIrp;
    TQWH_PO_SET_POWER_STATE PoSetPowerState;
    OsVersionCode OsVersion;
    LIST_ENTRY DeviceList; // DeviceContexts in creation order
    PDRIVER_DISPATCH SavedMajorFunction[FRAMEWORK_MAJOR_COUNT];
};

// The capabilities record of the legacy system (Size 32).
struct LegacyDeviceCapabilities {
    USHORT Size;
    USHORT Version;
    ULONG Flags;
    ULONG Address;
    ULONG UINumber;
    ULONG Reserved[4];
};
static_assert(sizeof(LegacyDeviceCapabilities) == 32, "legacy capabilities record is 32 bytes");

// IoState values.
#define IO_STATE_HOLD 0
#define IO_STATE_ACCEPT 1
#define IO_STATE_REJECT 2

#define HOLD_MASK_ALL 0xFFFFFFFFu
#define HOLD_MASK_DEFAULT 0x19u // CREATE, READ, WRITE

// PnP states.
#define PNP_STATE_NEW 0
#define PNP_STATE_STARTED 1
#define PNP_STATE_STOP_PENDING 2
#define PNP_STATE_STOPPED 3
#define PNP_STATE_REMOVE_PENDING 4
#define PNP_STATE_SURPRISE_REMOVED 5
#define PNP_STATE_REMOVING 6
#define PNP_STATE_REMOVED 7

// The system state a CLEANUP with the shutdown marker puts the device in.
#define SYSTEM_STATE_SHUTDOWN 6

typedef PDRIVER_DISPATCH DeviceDispatchTable[FRAMEWORK_MAJOR_COUNT];

// The device extension of every device object the framework creates.
struct DeviceContext {
    PDRIVER_OBJECT DriverObject;
    DriverContext *Driver;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT LowerDeviceObject;
    PDEVICE_OBJECT DeviceObject;
    ULONG InstanceNumber;
    ULONG OpenCount;
    volatile LONG CreateInProgress;
    PVOID DriverRecord; // PortContext or BusExtension
    const DriverPersonality *Personality;
    struct DeviceParameterBlock *Parameters;
    const InterfaceBinding *BoundBinding;
    const InterfaceClassOps *BoundClass;
    PVOID ClassObject;
    LegacyDeviceCapabilities *LegacyCapabilities; // OsVersionCode 1 only
    PDEVICE_CAPABILITIES Capabilities;            // other codes
    ULONG CurrentSystemState;
    ULONG PreviousSystemState;
    ULONG IdleDeviceState;
    ULONG CurrentDeviceState;
    ULONG AgreedDeviceState;
    ULONG PreviousDeviceState;
    ULONG PnpState;
    ULONG PreviousPnpState;
    RequestHistory History;
    KMUTEX PowerMutex;
    DeferredTimer PresenceTimer;
    DisconnectHook Disconnect;
    UCHAR DisconnectReported;
    _USB_DEVICE_DESCRIPTOR *DeviceDescriptor;
    _USB_CONFIGURATION_DESCRIPTOR *ActiveConfigurationDescriptor;
    ULONG PlaceholderInterfaceMode;
    ULONG MinimumInterruptInterval;
    PVOID ConfigurationHandle; // USBD_CONFIGURATION_HANDLE
    ConfigurationTree *Configuration;
    UCHAR MapThroughCapabilities;
    UCHAR NotStarted;
    UCHAR UsbRequestsRefused;
    UCHAR DeferredDestruction;
    WORK_QUEUE_ITEM DeferredDestructionWorkItem;
    UNICODE_STRING DeviceName;
    UNICODE_STRING LinkName;
    UNICODE_STRING ComPortInterfaceLink;
    UNICODE_STRING SecondLinkName;
    struct DeviceInterfaceList *Interfaces;
    LONGLONG UrbTimeout; // 100 ns units; 0 = none
    ULONG PoolTag;
    volatile LONG InFlightCount;
    LONG PendingPowerCount;
    LONG PowerReferencesLent; // under the spin lock: power references a drain gave back // under the spin lock
    KEVENT DrainEvent;
    KEVENT QuietEvent;
    PWORK_QUEUE_ITEM DrainWorkItem;
    volatile LONG DrainQueuedCount;
    ULONG IoState; // written without a lock
    ULONG HoldMask;
    ULONG HoldMaskOverride;
    LIST_ENTRY HeldIrps;
    KSPIN_LOCK Lock;
    UCHAR ResumeWhileOpen;
    ULONG RemovableChildren;

    // Selective suspend.
    ULONG SelectiveSuspendFlags; // the flag word; 0 = inactive
    ULONG SelectiveSuspendConfigured;
    ULONG IdleIntervalMs;
    IdleTestRoutine CanIdle;
    PWORKER_THREAD_ROUTINE IdleWorkRoutine;
    PWORKER_THREAD_ROUTINE ResumeWorkRoutine;
    KEVENT IdleWorkDone;
    KEVENT IdleRequestDone;
    KEVENT ResumeDone;
    KEVENT PowerUpDone;
    PIRP volatile IdleRequestIrp;
    volatile ULONG IdleRequestPending;
    _USB_IDLE_CALLBACK_INFO *IdleCallbackInfo;
    volatile LONG IdleCompletionsInProgress;
    KSPIN_LOCK IdleLock;
    ULONG RequestedDeviceState;
    UCHAR ResumePending;
    volatile ULONG ResumeDeferred;
    ULONG CreateCount;
    LONG IdleIrpOwners;
    ULONG IdleState;         // IDLE_STATE_...
    LONG IdleWorkInFlight;   // under the idle spin lock
    LONG ResumeWorkInFlight; // under the idle spin lock

    ULONG AllowRemoteWakeup;

    // Wait-wake.
    PIRP volatile WaitWakeIrp;
    volatile LONG WaitWakeRequested;
    volatile LONG WaitWakeFirstArrival;
    volatile LONG WaitWakeHandedOver;
    volatile LONG WaitWakeWoken;
    ULONG WakeEnabled;

    DeferredTimer IdleTimer;
    ULONG EnableCR3329;
    ULONG EnableCR3840;
    ULONG EnableCR6394;
    ULONG EnableCUSBDTimeout;
    ULONG EnableCUSBDTimeoutDbg;
    LIST_ENTRY Link; // in the DriverContext's device list
    ULONG UseInstanceNumberForSymLink;
    DeviceDispatchTable Dispatch; // always the last field
};

// ---------------------------------------------------------------------------
// Registry parameters of the device's driver key.
struct DeviceParameterRow {
    PCWSTR Name;
    ULONG Default;
    PCSTR NarrowName; // not read
};

struct DeviceParameterRecord {
    ULONG Value;
    ULONG Default;
    UCHAR Present; // 1 read from the registry, 0 the default
};
static_assert(sizeof(DeviceParameterRecord) == 12, "one parameter record is 12 bytes");

// One record per row of the table it was read with.
struct DeviceParameterBlock {
    DeviceParameterRecord Rows[1];
};

// The rows of the framework's DeviceParameterTable.
enum DeviceParameterIndex {
    ParamMCPCOperationalLink = 0,
    ParamMCPCOperationalMode,
    ParamMinimumIntPipeInterval,
    ParamEnableCR3329,
    ParamAllowRemoteWakeup,
    ParamEnableSelectiveSuspend,
    ParamSSIdleDetectionInterval,
    ParamRemovableChildren,
    ParamEnableCR3840,
    ParamEnableCR6394,
    ParamConfiguration,
    ParamTQUSB_DebugLevel,
    ParamDeviceWatchdogIntervalInMsec,
    ParamInitActivityBugCheck,
    DeviceParameterRowCount
};

extern const DeviceParameterRow DeviceParameterTable[DeviceParameterRowCount];

// The device interfaces registered for a device.
struct DeviceInterfaceEntry {
    const GUID *Class;       // non-null while the interface is enabled
    UNICODE_STRING LinkName; // as IoRegisterDeviceInterface returned it
};
static_assert(sizeof(DeviceInterfaceEntry) == 24, "one interface entry is 24 bytes");

struct DeviceInterfaceList {
    ULONG Count;
    DeviceInterfaceEntry Entries[1];
};

// ---------------------------------------------------------------------------
// Framework core.
NTSTATUS FrameworkDriverEntry(const DriverPersonality *Personality, PDRIVER_OBJECT DriverObject,
                              PUNICODE_STRING RegistryPath);
NTSTATUS FrameworkAddDevice(const DriverPersonality *Personality, PDRIVER_OBJECT DriverObject,
                            PDEVICE_OBJECT PhysicalDeviceObject);
VOID FrameworkUnload(PDRIVER_OBJECT DriverObject);
NTSTATUS DestroyDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS StopFrameworkDeviceAndNames(PDEVICE_OBJECT DeviceObject);
NTSTATUS StopAndPassDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS QueryLowerCapabilities(PDEVICE_OBJECT DeviceObject, PDEVICE_CAPABILITIES Capabilities);
NTSTATUS QueryLowerCapabilitiesLegacy(PDEVICE_OBJECT DeviceObject, LegacyDeviceCapabilities *Capabilities);
VOID CheckDevicePresence(DeviceContext *Context);
VOID PresenceTimerCallback(DeferredTimer *Timer, PVOID Context);

// A device object of the driver that the framework did not create (a bus
// driver's child) holds the DriverContext, and with it the driver object's
// thunks, as a framework device does, until it goes: an orphaned child may
// outlive every framework device of its driver. ReleaseDriverContext gives
// the hold back and returns TRUE when that freed the DriverContext and put
// the driver object's table back.
VOID ReferenceDriverContext(DriverContext *Driver);
BOOLEAN ReleaseDriverContext(DriverContext *Driver, PDRIVER_OBJECT DriverObject, const DriverPersonality *Personality);

// The DeviceContext of a device object, or null when the device object is not
// one of the framework's.
DeviceContext *GetDeviceContext(PDEVICE_OBJECT DeviceObject);
// The DriverContext of a driver object, or null before its first AddDevice.
DriverContext *FindDriverContext(PDRIVER_OBJECT DriverObject);

// ---------------------------------------------------------------------------
// Per-device dispatch.
// What a major gets that no handler takes: the IRP goes down past this
// device, or is completed with STATUS_DEVICE_NOT_READY when it cannot.
NTSTATUS DefaultDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---------------------------------------------------------------------------
// Device objects, names, device interfaces and registry parameters.
NTSTATUS CreateFrameworkDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                               PDEVICE_OBJECT *DeviceObject, DriverContext *Driver,
                               const DriverPersonality *Personality);
ULONG SubstituteInstanceNumber(PWSTR Buffer, ULONG Number);
NTSTATUS DeleteDeviceNames(DeviceContext *Context);
NTSTATUS RegisterPersonalityInterfaces(PDEVICE_OBJECT DeviceObject);
NTSTATUS DisableDeviceInterfaces(PDEVICE_OBJECT DeviceObject);

// Opens the device's driver key through the support driver's key opener.
NTSTATUS OpenDriverKey(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, ACCESS_MASK Access, PHANDLE Key);

NTSTATUS ReadRegistryDword(HANDLE Key, PCWSTR ValueName, PULONG Value);
NTSTATUS ReadDriverKeyDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName, PULONG Value);
NTSTATUS ReadParameterRows(DeviceParameterBlock **Block, const DeviceParameterRow *Table, ULONG RowCount, HANDLE Key);
NTSTATUS ReadDeviceParameters(DeviceParameterBlock **Block, const DeviceParameterRow *Table, ULONG RowCount,
                              PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS WriteDriverKeyDword(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName, const ULONG *Value);
NTSTATUS ReadDriverKeyString(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, PCWSTR ValueName, PWSTR *Buffer);

VOID FreeCountedString(PUNICODE_STRING String);
NTSTATUS DuplicateCountedString(PUNICODE_STRING String, PCWSTR Source);
NTSTATUS ConcatCountedStrings(PUNICODE_STRING String, PCWSTR A, PCWSTR B, PCWSTR C);

// ---------------------------------------------------------------------------
// Handlers the framework supplies for the personalities' POWER and
// SYSTEM_CONTROL slots (the PNP handlers are declared with the PnP code).
NTSTATUS FrameworkPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FrameworkPowerLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS FrameworkSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---------------------------------------------------------------------------
// Selective suspend as a driver that decides its device's idle itself (the
// bus driver, over its children) drives it.
typedef VOID (*IdleNotificationCallback)(PVOID Context);

// One queued idle or resume work routine, the parameter an idle work
// routine gets. The work item keeps the driver
// loaded while it is queued; the device object is referenced for the
// record's life.
struct SelectiveSuspendWorkRecord {
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM WorkItem;
    PWORKER_THREAD_ROUTINE Routine;
    PKEVENT Done;   // signalled when no work of its kind is in flight
    LONG *InFlight; // under the idle spin lock
};

// The idle notification request to the device below, with the driver's own
// completion routine and idle callback (each null: the framework's own).
NTSTATUS SubmitIdleRequest(DeviceContext *Context, PIO_COMPLETION_ROUTINE Completion,
                           IdleNotificationCallback Callback);
// The framework's idle callback, and its two halves: EnterIdlePowerDown
// moves a device whose idle request is still out to powering down (FALSE:
// the request was cancelled meanwhile); PowerDownForIdle requests the idle
// D-state, waits for it and settles the idle state.
VOID IdleCallback(PVOID Context);
BOOLEAN EnterIdlePowerDown(DeviceContext *Context);
VOID PowerDownForIdle(DeviceContext *Context);
// The steps of an idle request's completion that every completion routine
// shares: the idle state completed and a removal noted; whether the hub
// refused the request (STATUS_POWER_STATE_INVALID, STATUS_INVALID_DEVICE_STATE);
// the idle timer restarted unless the device is going or the hub refused.
VOID NoteIdleRequestCompleted(DeviceContext *Context, NTSTATUS Status);
BOOLEAN IsHubRefusal(NTSTATUS Status);
VOID RestartIdleTimerAfterRequest(DeviceContext *Context, NTSTATUS Status);
// What the completion of an idle request ends with: the callback record
// freed, the request field emptied and the IRP freed by its last owner.
VOID ReleaseIdleRequest(DeviceContext *Context, PIRP Irp);
// Requests D0 for a device selective suspend put below it, when the
// requested state still is Expected; FALSE when no request was made.
BOOLEAN RequestSuspendPowerUp(DeviceContext *Context, ULONG Expected);
VOID CancelIdleAndPowerUp(DeviceContext *Context);
VOID SetSuspendFlags(DeviceContext *Context, ULONG Bits);
VOID ClearSuspendFlags(DeviceContext *Context, ULONG Bits);
// The dispatch gates' steps around a request, for requests a driver
// handles without a gate.
VOID WakeForRequest(PDEVICE_OBJECT DeviceObject, DeviceContext *Context, DriverContext *Driver, PUCHAR Woke);
VOID FinishPendingResume(PDEVICE_OBJECT DeviceObject, DeviceContext *Context);
VOID ClearWakeFlag(DeviceContext *Context, DriverContext *Driver, UCHAR Woke);
VOID RestartIdleDetection(DeviceContext *Context, DriverContext *Driver, UCHAR Woke);

// ---------------------------------------------------------------------------
// Power policy as a bus driver, which gathers its children's power and wake
// requests into its own device's, drives it.
LONG AcquireIoReference(DeviceContext *Context);
LONG ReleaseIoReference(DeviceContext *Context);
ULONG CapabilitySystemWake(const DeviceContext *Context);
ULONG CapabilityDeviceWake(const DeviceContext *Context);
// Cancels the device's wait-wake request, as a deeper sleep state does.
VOID CancelWaitWake(DeviceContext *Context);
// Requests D0 for the policy's own purposes with an I/O reference held until
// Completion; MarkFlag sets the powering-up bit. FALSE when the request
// could not be made (all undone).
BOOLEAN RequestPolicyPowerUp(DeviceContext *Context, PREQUEST_POWER_COMPLETE Completion, BOOLEAN MarkFlag, ULONG Site);
// The completions of the power-ups of selective suspend and of a wake.
VOID IdlePowerUpComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus);
VOID WakePowerUpComplete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                         PIO_STATUS_BLOCK IoStatus);
