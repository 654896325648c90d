// tq58bus, the composite-device bus driver: its per-device record, the
// function tree cut from the handset's active configuration, the child
// devices made for the functions, their IDs and the instance groups of bus
// devices that share a driver key. Every bus source includes this header.
#pragma once

#include "kernel_api.h"
#include "framework.h"
#include "configuration.h"
#include "pnp.h"
#include "usb_request_engine.h"

struct FunctionRecord;
struct BusExtension;
struct InstanceGroup;
struct InstanceGroupTable;

// ---------------------------------------------------------------------------
// Descriptor facts discovery reads.
#define USB_CLASS_SPECIFIC_INTERFACE_TYPE 0x24
#define DESCRIPTOR_TYPE_ANY (-1)

#define IAD_MINIMUM_LENGTH 8
#define IAD_FIRST_INTERFACE_OFFSET 2
#define IAD_INTERFACE_COUNT_OFFSET 3
#define IAD_FUNCTION_CLASS_OFFSET 4
#define IAD_FUNCTION_SUBCLASS_OFFSET 5
#define IAD_FUNCTION_PROTOCOL_OFFSET 6
#define IAD_FUNCTION_STRING_OFFSET 7
#define INTERFACE_NUMBER_LIMIT 255 // an IAD's last interface number may not pass it

#define CLASS_SPECIFIC_MINIMUM_LENGTH 3 // bLength, bDescriptorType, bDescriptorSubtype
#define CLASS_SPECIFIC_SUBTYPE_OFFSET 2

#define CDC_UNION_SUBTYPE 0x06
#define CDC_UNION_MASTER_OFFSET 3
#define CDC_UNION_FIRST_SLAVE_OFFSET 4

#define AUDIO_HEADER_SUBTYPE 0x01
#define AUDIO_HEADER_COLLECTION_OFFSET 7
#define AUDIO_HEADER_FIRST_INTERFACE_OFFSET 8

#define MCPC_LINK0_MODE_LIST_SUBTYPE 0x11
#define MCPC_LINK1_MODE_LIST_SUBTYPE 0x12
#define MCPC_MODE_LIST_FIRST_MODE_OFFSET 4

#define USB_CLASS_AUDIO 0x01
#define USB_SUBCLASS_AUDIO_CONTROL 0x01
#define USB_CLASS_COMMUNICATIONS 0x02
#define USB_SUBCLASS_WHCM 0x08
#define USB_SUBCLASS_MCPC 0x88
#define USB_CLASS_CDC_DATA 0x0A

// ---------------------------------------------------------------------------
// Function records.
#define RECORD_KIND_PLAIN 0
#define RECORD_KIND_CDC 1
#define RECORD_KIND_AUDIO 2

#define MCPC_NO_MODE 0xFF // a link or mode not in force, or no default mode

// The arbitration record of one MCPC interface, hung from its InterfaceNode.
struct TaModeRecord {
    KSPIN_LOCK OwnerLock;
    FunctionRecord *OwnerRecord;
    ULONG OwnerState;
    InterfaceNode *ModeInterface;
    UCHAR CurrentLink;
    UCHAR CurrentMode;
    UCHAR DefaultLink;
    UCHAR DefaultMode;
    UCHAR Link0ModeCount;
    UCHAR Link1ModeCount;
    UCHAR DefaultChosen;
    UCHAR PerModeChildren;
    UCHAR PerModeAtBuild;
    UCHAR PerModeFromScenario;
    UCHAR ScenarioChangedMode;
    PUCHAR Link0ModeList;
    PUCHAR Link1ModeList;
};

// One function of the composite device (or, for the root, the device) and
// the child device made for it.
struct FunctionRecord {
    ULONG RecordKind; // RECORD_KIND_...
    FunctionRecord *ParentRecord;
    FunctionRecord *FirstSubRecord;
    FunctionRecord *NextSibling;
    FunctionRecord *PrevSibling;
    FunctionRecord *NextRecord; // ring of all records, the root first
    FunctionRecord *PrevRecord;
    UCHAR Disabled;
    UCHAR HideInUI;
    UCHAR StartCounted;
    InterfaceNode *Interface;
    PDEVICE_OBJECT ChildDevice;
    UNICODE_STRING DeviceId;
    UNICODE_STRING HardwareIds;
    UNICODE_STRING CompatibleIds;
    PWSTR DeviceIdTemplate;
    PWSTR HardwareIdsTemplate;
    PWSTR CompatibleIdsTemplate;
    UCHAR FunctionClass;
    UCHAR FunctionSubClass;
    UCHAR FunctionProtocol;
    UCHAR FunctionStringIndex;
    PUCHAR Association;
    // The child's held idle request (selective-suspend aggregation).
    PVOID IdleCallbackInfo;
    PIRP IdleIrp;
    ULONG IdleFlag;
    KSPIN_LOCK IdleLock;
    ULONG IdleRequestState;
    // The child's held wait-wake request (power aggregation).
    PIRP WaitWakeIrp;
    ULONG WaitWakeArmed;
    ULONG WaitWakeCompleted;
    UCHAR IsMtp;
    PIRP HeldPowerIrp;
    ULONG Link;
    ULONG Mode;
    UCHAR OwnsInterface;
    UCHAR PerModeRecord;
    UCHAR PrimaryModeRecord;
    // The child's copy of the configuration descriptor it last selected,
    // or null while it is unconfigured.
    PUSB_CONFIGURATION_DESCRIPTOR SelectedConfiguration;
};

// ---------------------------------------------------------------------------
// The bus device.

// Where the bus device stands, as selective suspend sees it.
#define BUS_IDLE_RUNNING 1
#define BUS_IDLE_STOPPED 3
#define BUS_IDLE_REMOVE_PENDING 4
#define BUS_IDLE_SURPRISE_REMOVED 5
#define BUS_IDLE_REMOVED 6

// The children's serialised URBs: one in flight per bus device, the others
// waiting in arrival order (see request_queue.cpp).
struct SerializedRequestQueue;
typedef NTSTATUS (*QueueStartRoutine)(SerializedRequestQueue *Queue, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                      PIO_STACK_LOCATION Stack, BOOLEAN FromLoop);
typedef VOID (*QueueCurrentChangedRoutine)(SerializedRequestQueue *Queue, PIRP Irp);

struct SerializedRequestQueue {
    PDEVICE_OBJECT QueueDevice;
    KSPIN_LOCK QueueLock;
    LIST_ENTRY WaitingIrps;
    PIRP CurrentIrp;
    volatile LONG CurrentHolds;
    volatile LONG QueuedCount;
    QueueStartRoutine StartRoutine;
    QueueCurrentChangedRoutine CurrentChangedRoutine;
    UCHAR Starting;
    PVOID CurrentOwnerKey;
};

struct BusExtension {
    PDEVICE_OBJECT BusFdo;
    DeviceContext *BusContext;
    PWSTR ParentInstanceId;
    UCHAR BusStopped;
    FunctionRecord *FunctionTree;
    ULONG WhcmSetting;
    ULONG TestModeSetting;
    ULONG HashPolicySetting;
    ULONG InstancePolicySetting;
    ULONG PerModeChildrenSetting;
    NTSTATUS EnumerationStatus;
    volatile LONG ChildCount;
    volatile LONG WaitWakeChildCount;
    volatile LONG IdleReadyChildCount;
    volatile LONG NotSuspendedChildCount;
    ULONG IdleState; // BUS_IDLE_...
    NTSTATUS IdleStatus;
    ULONG IdleHoldOff;
    volatile LONG HeldPowerIrpCount;
    SerializedRequestQueue RequestQueue;
    volatile LONG StartedChildCount;
    volatile LONG UnstartedChildCount;
    volatile LONG FirstStartPendingCount;
    InstanceGroup *GroupOfBus;
    BusExtension *GroupNext; // a ring; pointing at itself: alone in the group
    BusExtension *GroupPrev;
    HANDLE NewValuesKey;
    HANDLE OriginalValuesKey;
    // Child configuration and interface selections, one at a time
    // (a synchronization event used as a mutex at PASSIVE_LEVEL).
    KEVENT SelectionLock;
};

// The bus device's record, or null when the device is not a bus device with
// one.
BusExtension *GetBusExtension(PDEVICE_OBJECT BusDevice);
// Whether the bus device's selective suspend is active now.
BOOLEAN BusSelectiveSuspendActive(const BusExtension *Bus);

// ---------------------------------------------------------------------------
// Bus device lifecycle (the personality's hooks) and its own requests.
NTSTATUS OnBusDeviceAdded(PDEVICE_OBJECT DeviceObject);
VOID OnBusRemove(PDEVICE_OBJECT DeviceObject);
NTSTATUS OnBusStarted(PDEVICE_OBJECT DeviceObject);
NTSTATUS OnBusStop(PDEVICE_OBJECT DeviceObject);
NTSTATUS OnBusQueryRemove(PDEVICE_OBJECT DeviceObject);
VOID OnBusSurpriseRemoval(PDEVICE_OBJECT DeviceObject);
NTSTATUS OnBusQueryInterface(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS OnBusQueryDeviceRelations(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp);
NTSTATUS QueryInstanceId(PDEVICE_OBJECT DeviceObject, PWSTR *InstanceId);

NTSTATUS CompleteInvalidParameter(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completes an IRP with Status, marked pending, and returns STATUS_PENDING:
// the device-control dispatch's answer to a request it did not pass on.
NTSTATUS CompleteMarkedPending(PIRP Irp, NTSTATUS Status);
NTSTATUS BusDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS BusPassInternalIoctlDown(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS BusPassIoctlDown(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp);

// ---------------------------------------------------------------------------
// Function discovery.
FunctionRecord *BuildFunctionTree(NTSTATUS *Status, ConfigurationNode *Configuration);
VOID FreeFunctionTree(FunctionRecord *Root);
VOID AttachSubFunction(FunctionRecord *Owner, FunctionRecord *Record);
// Appends a record to the ring of all records and to the root's top-level
// ring.
VOID AppendTopLevelRecord(FunctionRecord *Root, FunctionRecord *Record);
// Frees one record that is linked nowhere, with its IDs and templates.
VOID FreeFunctionRecord(FunctionRecord *Record);
// A zero-filled record for an interface, under the root, with the class
// triple and string index of the interface's first alternate setting.
FunctionRecord *AllocateFunctionRecord(FunctionRecord *Root, InterfaceNode *Interface);
PUSB_INTERFACE_DESCRIPTOR FirstInterfaceDescriptor(const InterfaceNode *Interface);
// Whether a function is an MCPC modem function: the one test discovery,
// the scenario settings and the ID templates share.
BOOLEAN IsMcpcFunction(const FunctionRecord *Record);
NTSTATUS BuildMcpcFunctions(ConfigurationNode *Configuration, InterfaceNode **Current, FunctionRecord *Root,
                            FunctionRecord *Record);
NTSTATUS ChooseDefaultMode(PDEVICE_OBJECT BusDevice, TaModeRecord *Modes);
PUCHAR FindClassSpecificDescriptor(const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                   const USB_INTERFACE_DESCRIPTOR *Interface, LONG Type, UCHAR Subtype);
InterfaceNode *FindInterfaceByNumber(PDEVICE_OBJECT BusDevice, ConfigurationNode *Configuration, ULONG InterfaceNumber);
// The top-level record of an interface number; with several (the per-mode
// copies of a data interface) the first in sibling order.
FunctionRecord *FindTopLevelRecord(FunctionRecord *Root, ULONG InterfaceNumber);

// ---------------------------------------------------------------------------
// Child devices and their Plug and Play.

// ChildState values (the PnpState of a child's DeviceContext).
#define CHILD_STATE_IDLE 0
#define CHILD_STATE_STARTED 1
#define CHILD_STATE_STOP_PENDING 2
#define CHILD_STATE_STOPPED 3
#define CHILD_STATE_REMOVE_PENDING 4
#define CHILD_STATE_SURPRISE_REMOVED 5
#define CHILD_STATE_DELETED 6

// A child's device extension: a DeviceContext, so that the framework's
// thunks dispatch through its own table, and the child's own fields after it.
struct ChildPdoExtension {
    DeviceContext Context;
    UCHAR ReportedMissing; // orphaned: its bus device went away first
};

// The idle hold-off a child adds, in milliseconds of the bus device's idle
// interval.
#define CHILD_IDLE_HOLD_OFF_MS 30000u

NTSTATUS CreateChildPdos(BusExtension *Bus);
NTSTATUS CreateChildPdo(BusExtension *Bus, FunctionRecord *Record);
NTSTATUS DeleteChildPdo(PDEVICE_OBJECT ChildDevice);
VOID RemoveAllChildren(PDEVICE_OBJECT BusDevice);
// The removal of a child orphaned by its bus device's removal: the device
// object goes.
NTSTATUS DeleteOrphanedChild(PDEVICE_OBJECT ChildDevice);
// The BusExtension of a child's bus device, or null for an orphan.
BusExtension *ChildBusExtension(ChildPdoExtension *Child);
FunctionRecord *ChildFunctionRecord(ChildPdoExtension *Child);

NTSTATUS ChildPnp(PDEVICE_OBJECT ChildDevice, PIRP Irp);
NTSTATUS ChildQueryDeviceText(ChildPdoExtension *Child, PIRP Irp, DEVICE_TEXT_TYPE TextType, LCID LocaleId);
NTSTATUS ChildQueryCapabilities(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS ChildQueryDeviceRelations(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack);

// The children's other majors.
NTSTATUS ChildPassToParent(PDEVICE_OBJECT ChildDevice, PIRP Irp);

// ---------------------------------------------------------------------------
// Power and wake aggregation: a child's power state is bookkeeping, its D0
// waits for the bus device's, and the children's wait-wake requests share
// one of the bus device.

// History sites of the power and wake paths.
enum BusPowerHistorySite {
    SiteChildPowerDeleted = 0x381,
    SiteChildPowerCompleted,
    SiteChildPowerHeld,
    SiteChildPowerReleased,
    SiteParentD0Requested,
    SiteParentD0Failed,
    SiteChildWaitWakeHeld,
    SiteChildWaitWakeCancelled,
    SiteChildWaitWakeCompleted,
    SiteParentWaitWakeRequested,
    SiteParentWaitWakeFailed,
    SiteParentWaitWakeEnded,
    SiteChildPowerRemoved,
};

NTSTATUS ChildPower(PDEVICE_OBJECT ChildDevice, PIRP Irp);
VOID HoldChildPowerIrp(ChildPdoExtension *Child, FunctionRecord *Record, PIRP Irp);
VOID CompleteHeldChildPowerIrp(ChildPdoExtension *Child, FunctionRecord *Record, ULONG Site, NTSTATUS Status);
VOID ReleaseHeldChildPowerIrps(DeviceContext *BusContext, NTSTATUS Status, ULONG Site);
// Asks for the bus device's D0 when it is not there.
VOID RequestParentD0(DeviceContext *BusContext);
VOID ParentD0Complete(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                      PIO_STATUS_BLOCK IoStatus);
// The bus device's device-power and device-power-done hooks.
VOID OnBusPowerStateChanged(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State);
NTSTATUS OnBusSetPowerCompleted(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG One, ULONG Phase);
// A child's IRP_MN_WAIT_WAKE, held until the bus device's own ends.
NTSTATUS ChildWaitWake(ChildPdoExtension *Child, BusExtension *Bus, FunctionRecord *Record, PIRP Irp);
VOID ParentWaitWakeCompletion(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                              PIO_STATUS_BLOCK IoStatus);
VOID ChildWaitWakeCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Asks for the bus device's wait-wake, unless one is out already, when it
// is started, can wake and a child waits to be woken: called before the
// composite device suspends.
VOID ArmBusWaitWakeForSuspend(DeviceContext *BusContext);
// Completes the child's held wait-wake request, if any, with Status.
VOID CompleteHeldChildWaitWake(BusExtension *Bus, FunctionRecord *Record, NTSTATUS Status);
// A child that goes away gives back the power and wake requests it has
// held, each completed with Status.
VOID ReleaseChildPowerRequests(BusExtension *Bus, FunctionRecord *Record, NTSTATUS Status);

// ---------------------------------------------------------------------------
// Selective-suspend aggregation: the children's idle requests held in their
// function records, and the composite device suspended once every started
// child has one held.

// A child's idle request as the bus driver holds it (FunctionRecord's
// IdleRequestState).
#define CHILD_IDLE_NONE 0
#define CHILD_IDLE_HELD 1
#define CHILD_IDLE_CALLBACK_CALLED 2
#define CHILD_IDLE_SET_TO_D2 3
#define CHILD_IDLE_NOT_SUSPENDED 4
#define CHILD_IDLE_BUS_FAILED 5
#define CHILD_IDLE_FINISHED 6

// History sites of the idle paths.
enum BusIdleHistorySite {
    SiteChildIdleHeld = 0x301,
    SiteChildIdleCancelled,
    SiteChildIdleCompleted,
    SiteParentIdleCallback,
    SiteParentIdleAborted,
    SiteParentIdleSuspended,
};

// The bus device's selective suspend, installed at AddDevice.
VOID InstallBusIdleAggregation(DeviceContext *Context);
BOOLEAN ChildrenIdleReady(DeviceContext *Context);
VOID BusIdleWorker(PVOID WorkRecord);
VOID ParentIdleCallback(PVOID Context);
NTSTATUS ParentIdleCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
// While a child waits to start, the hold-off is kept: only the idle
// timer's own check counts it down.
VOID KeepIdleHoldOff(BusExtension *Bus);
// Sends the bus device's own idle request; a composite device that has
// gone ends the aggregation and hands the children their requests back.
NTSTATUS SubmitBusIdleRequest(DeviceContext *Context);
// Puts the bus device's idle state back to none once nothing of its idle
// request is left: no request out, in D0 and no power request of its own.
VOID SettleBusIdleState(DeviceContext *Context);
// Finishes every held child idle request, each with the status its idle
// state gives.
VOID CompleteChildIdleRequests(DeviceContext *Context);
NTSTATUS ChildSubmitIdleNotification(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp);
VOID ChildIdleCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// The composite device woken from selective suspend for a child's Plug
// and Play request, as a dispatch gate wakes it, and idle detection
// restarted after it.
BOOLEAN WakeBusForChildPnp(BusExtension *Bus, UCHAR MinorFunction, PUCHAR Woke);
VOID RestartBusIdleAfterChildPnp(BusExtension *Bus, UCHAR Woke);

// ---------------------------------------------------------------------------
// Child identity.

// The longest ID a child reports, in characters without the NUL: the Plug
// and Play manager's limit for one ID of a device.
#define CHILD_ID_MAXIMUM_CHARACTERS 200

// One variable the ID templates can name.
struct IdVariable {
    UNICODE_STRING Name;
    UNICODE_STRING Value;
};

#define ID_VARIABLE_COUNT 10
#define ID_VARIABLE_COUNT_WITHOUT_LINK 8

struct IdVariableTable {
    ULONG Count;
    IdVariable Rows[ID_VARIABLE_COUNT];
};

NTSTATUS BuildChildIds(PDEVICE_OBJECT BusDevice, FunctionRecord *Record);
NTSTATUS SetDefaultTemplate(NTSTATUS Status, FunctionRecord *Record, PWSTR *Slot, PCWSTR Template);
NTSTATUS ApplyStandardTemplates(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                                PUNICODE_STRING Scratch);
NTSTATUS ApplyMcpcTemplates(FunctionRecord *Record);
NTSTATUS ExpandTemplate(CountedStringSinkContext *Sink, const IdVariableTable *Table, PCWSTR Template);
NTSTATUS ExpandTemplateToString(PUNICODE_STRING Output, const IdVariableTable *Table, PCWSTR Template,
                                CountedStringSinkContext *Sink);
NTSTATUS ChildQueryId(ChildPdoExtension *Child, PIRP Irp, BUS_QUERY_ID_TYPE IdType);
NTSTATUS CopyIdToIrp(ChildPdoExtension *Child, PIRP Irp, PCUNICODE_STRING Id);
BOOLEAN UseDescriptorHash(ChildPdoExtension *Child, PCWSTR ParentInstanceId);
BOOLEAN WideEqualsNoCase(PCWSTR A, PCWSTR B);
USHORT IdHashCrc16(const UCHAR *Bytes, ULONG Length, USHORT Seed);

// ---------------------------------------------------------------------------
// Scenario settings: the per-interface values under the driver key's
// "Scenarios" subkey, applied to every top-level function at the first
// start, and the children's descriptions.
NTSTATUS ApplyScenarioSettings(PDEVICE_OBJECT BusDevice, FunctionRecord *FirstRecord, BusExtension *Bus);
NTSTATUS ReadInterfaceTemplates(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                                PUNICODE_STRING Scratch);
NTSTATUS ReadInterfaceSwitches(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                               PUNICODE_STRING Scratch);
NTSTATUS ApplyMcpcSettings(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                           PUNICODE_STRING Scratch);
NTSTATUS ReadAdditionalInterfaces(FunctionRecord *Record, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Scenario,
                                  PUNICODE_STRING Scratch);
// The child's description in the locale, or in any locale; *Description is
// a pool string the caller frees, or null when the scenario names none.
NTSTATUS ReadScenarioDescription(PDEVICE_OBJECT BusDevice, FunctionRecord *Record, PWSTR *Description, LCID LocaleId);
// The scenario number N, 0 when the value is missing (*Present, when
// given, says which).
ULONG ReadScenarioNumber(PDEVICE_OBJECT PhysicalDeviceObject, BOOLEAN *Present);

// The driver-key readers: Name is a value name, optionally after a path
// below the driver key. The string is a pool copy the caller frees, always
// ending in two NULs; the byte value is copied only when it fits Capacity.
NTSTATUS QueryDriverKeyInteger(PDEVICE_OBJECT DeviceObject, ULONG KeyType, PCWSTR Name, PULONG Value);
NTSTATUS QueryDriverKeyBinary(PDEVICE_OBJECT DeviceObject, ULONG KeyType, PCWSTR Name, PUCHAR Buffer, ULONG Capacity,
                              PULONG Length);
NTSTATUS QueryDriverKeyString(PDEVICE_OBJECT DeviceObject, ULONG KeyType, PCWSTR Name, PWSTR *String);

// ---------------------------------------------------------------------------
// Instance groups: bus devices of one driver key know whether they are
// alone. The table hangs from the driver object; LockInstanceGroups finds
// or creates it and returns it with its mutex held, or null.
InstanceGroupTable *LockInstanceGroups(BusExtension *Bus);
NTSTATUS JoinInstanceGroup(BusExtension *Bus);
VOID LeaveInstanceGroup(BusExtension *Bus);
BOOLEAN BusIsAloneInGroup(const BusExtension *Bus);

// ---------------------------------------------------------------------------
// Child request routing: the children's internal IOCTLs and URBs, checked,
// answered or forwarded to the bus device.

// A table handler: one that keeps or forwards the IRP clears *CompleteIrp;
// otherwise the caller completes the IRP with the handler's status.
typedef NTSTATUS (*ChildIoctlHandler)(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp);
// A URB handler: STATUS_MORE_PROCESSING_REQUIRED forwards the URB.
typedef NTSTATUS (*ChildUrbHandler)(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp);

#define URB_FLAG_SERIALIZE 0x1
#define URB_FLAG_PASSIVE 0x2
#define URB_FLAG_NOT_CHAINED 0x4

struct UrbFunctionRow {
    ULONG MinimumLength;
    ULONG Flags; // URB_FLAG_...
    ChildUrbHandler Handler;
};

#define URB_HEADER_LENGTH 24
#define URB_FUNCTION_LIMIT 0x29
// The longest URB chain a child may send; a longer one (or one that loops)
// is refused.
#define URB_CHAIN_LIMIT 16

// The access bits of an IOCTL code, which the code tables look past.
#define IOCTL_ACCESS_BITS 0xC000u

#define IOCTL_CHILD_CYCLE_DEVICE_PORT 0x222807
#define IOCTL_CHILD_GET_FULL_CONFIG_DESCRIPTOR 0x22280B

NTSTATUS ChildDeviceControl(PDEVICE_OBJECT ChildDevice, PIRP Irp);
NTSTATUS ChildInternalIoctl(PDEVICE_OBJECT ChildDevice, PIRP Irp);
NTSTATUS ChildPassIoctlToParent(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp);
NTSTATUS ChildSubmitUrb(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp);
BOOLEAN CheckLinkedUrb(PURB Urb, PULONG Function, const UrbFunctionRow **Row);
// The row of a URB function, or null above URB_FUNCTION_LIMIT.
const UrbFunctionRow *FindUrbFunctionRow(ULONG Function);
NTSTATUS UrbAbortPipe(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp);

// The serialised queue.
typedef BOOLEAN (*QueueOwnerPredicate)(SerializedRequestQueue *Queue, PIRP Irp, PVOID Key);
VOID InitializeRequestQueue(BusExtension *Bus);
NTSTATUS QueueStartRequest(SerializedRequestQueue *Queue, PDEVICE_OBJECT DeviceObject, PIRP Irp, BOOLEAN FromLoop);
VOID QueueCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS QueueCompleteCurrent(SerializedRequestQueue *Queue, PIRP Irp, NTSTATUS Status);
VOID QueueCancelByOwner(SerializedRequestQueue *Queue, QueueOwnerPredicate Predicate, PVOID Key);
BOOLEAN UrbOwnerMatches(SerializedRequestQueue *Queue, PIRP Irp, PVOID Key);
NTSTATUS UrbQueueSend(SerializedRequestQueue *Queue, PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_STACK_LOCATION Stack,
                      BOOLEAN FromLoop);
VOID UrbQueueTrack(SerializedRequestQueue *Queue, PIRP Irp);
NTSTATUS UrbQueueSendComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// ---------------------------------------------------------------------------
// URB emulation per child: the child's own view of the composite device.

// MCPC owner states (TaModeRecord OwnerState).
#define MCPC_OWNER_FREE 0
#define MCPC_OWNER_OWNED_NO_MODE 1
#define MCPC_OWNER_CONFIGURED_UNSTARTED 2
#define MCPC_OWNER_CONFIGURED_STARTED 3
#define MCPC_OWNER_ACTIVATED 4
#define MCPC_OWNER_OWNED_WITH_MODE 5

#define MCPC_REQUEST_SELECT_MODE 0x60
#define MCPC_REQUEST_ACTIVATE 0x62
#define MCPC_REQUEST_DEACTIVATE 0x63

PUSB_CONFIGURATION_DESCRIPTOR BuildChildConfigDescriptor(NTSTATUS *Status, FunctionRecord *Record);
NTSTATUS CopyToTransferBuffer(PVOID TransferBuffer, PMDL TransferBufferMdl, ULONG BufferLength,
                              PULONG TransferBufferLength, const VOID *Source, ULONG SourceLength);
NTSTATUS UrbGetDescriptor(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp);
NTSTATUS UrbGetConfiguration(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp);
NTSTATUS UrbFilterSetRequest(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp);
NTSTATUS UrbClassInterface(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp);
NTSTATUS UrbVendorInterface(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp);
NTSTATUS UrbSelectConfiguration(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp);
NTSTATUS UrbSelectInterface(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp);
NTSTATUS SelectAlternateSetting(PDEVICE_OBJECT BusDevice, FunctionRecord *Record, PURB ChildUrb,
                                PUSBD_INTERFACE_INFORMATION Entry);
NTSTATUS ClearEndpointHalt(PDEVICE_OBJECT DeviceObject, PURB Urb, UCHAR EndpointAddress);
// The TaModeRecord a child arbitrates its MCPC requests through, or null
// for a child that shares no MCPC interface.
TaModeRecord *ChildModeRecord(FunctionRecord *Record);
// Gives up the MCPC interface a child owns: it went away, stopped or
// unconfigured.
VOID ReleaseMcpcOwnership(FunctionRecord *Record);
// Frees the child's selected configuration copy.
VOID FreeChildSelection(FunctionRecord *Record);
// Start commands: the scenario's CR6293 poll before the configuration model
// is built and its start command before a configuration is chosen.
#define CR6293_POLL_REQUEST_TYPE 0xC0 // device-to-host, vendor, device
#define CR6293_POLL_REQUEST 0x11
#define CR6293_POLL_REPLY_LENGTH 3
#define CR6293_POLL_STATE_OFFSET 2 // the reply byte that says whether the device is ready
#define CR6293_STATE_READY_FIRST 1
#define CR6293_STATE_READY_LAST 2
#define CR6293_DEFAULT_W_VALUE 2
#define CR6293_DEFAULT_W_INDEX 0
#define CR6293_DEFAULT_RETRY_DELAY_MS 1024
#define CR6293_DEFAULT_RETRY_COUNT 3

#define SETUP_PACKET_LENGTH 8
#define SETUP_DIRECTION_IN 0x80
#define SETUP_TYPE_MASK 0x60
#define SETUP_TYPE_STANDARD 0x00
#define SETUP_TYPE_CLASS 0x20
#define SETUP_TYPE_VENDOR 0x40
#define SETUP_RECIPIENT_MASK 0x1F
#define SETUP_RECIPIENT_COUNT 4 // device, interface, endpoint, other
// The control URBs the start commands build: large enough for any of them.
#define SETUP_URB_LENGTH 136

// A SETUP packet as the registry holds it, little-endian.
struct SetupPacketFields {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};

NTSTATUS OnBusPreStart(PDEVICE_OBJECT DeviceObject);
NTSTATUS RunCr6293Check(DeviceContext *Context, ULONG Scenario);
NTSTATUS SendCr6293Request(DeviceContext *Context, USHORT Value, USHORT Index, ULONG DelayMs, ULONG Count);
NTSTATUS OnBusChooseConfiguration(DeviceContext *Context);
NTSTATUS SendSetupPacket(PDEVICE_OBJECT DeviceObject, PUCHAR Buffer, ULONG Length);
NTSTATUS BuildUrbFromSetupPacket(DeviceContext *Context, PURB Urb, const SetupPacketFields *Setup, PVOID Data,
                                 ULONG DataLength);

// The start commands' settings of the bus device's scenario, over the
// driver-key readers; each gives STATUS_OBJECT_NAME_NOT_FOUND for a missing
// value or subkey.
NTSTATUS ReadBusScenarioNumber(PDEVICE_OBJECT BusDevice, PULONG Scenario);
NTSTATUS ReadScenarioInteger(PDEVICE_OBJECT BusDevice, ULONG Scenario, PCWSTR Name, PULONG Value);
// Bytes receives a pool copy of a REG_BINARY value of at least one byte
// (tag "TQgz"), which the caller frees.
NTSTATUS ReadScenarioBytes(PDEVICE_OBJECT BusDevice, ULONG Scenario, PCWSTR Name, PUCHAR *Bytes, PULONG Length);

// ---------------------------------------------------------------------------
// System fixes: the system values the bus device's driver key asks to
// change at AddDevice, each change kept in the SystemUpdateRecord that the
// uninstaller restores from.
#define SYSTEM_UPDATES_NEW_VALUES L"SystemUpdates_NewValues"
#define SYSTEM_UPDATES_ORIGINAL_VALUES L"SystemUpdates_OriginalValues"
#define SYSTEM_UPDATE_NAME_BYTES 512 // a record name, as a counted string

#define TCPIP_PARAMETERS_KEY L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters"
#define MSTCP_KEY L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP"
#define MEDIA_CENTER_KEY L"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center"
#define MEDIA_CENTER_SERVICE_KEY MEDIA_CENTER_KEY L"\\Service"
#define USER_HIVES_KEY L"\\Registry\\User"
#define USER_MEDIA_CENTER_SUBKEY L"Software\\Microsoft\\Windows\\CurrentVersion\\Media Center"

#define OS_VERSION_MSTCP_TEXT 2  // DefaultRcvWindow under the VxD key, as decimal text
#define OS_VERSION_MSTCP_DWORD 3 // DefaultRcvWindow under the VxD key, as a DWORD
#define OS_VERSION_TCPIP_FIRST 4 // the Tcpip parameters ...
#define OS_VERSION_TCPIP_LAST 5  // ... on codes 4 and 5

#define MCE_FIX_PER_USER 0x2u
#define MCE_FIX_MACHINE 0x4u

// The system-fix step of AddDevice: the fixes, then the record's handles
// closed; the status of the last close is the step's.
NTSTATUS ApplySystemFixes(PDEVICE_OBJECT BusDevice);
NTSTATUS ApplyTcpWindowSizeFix(PDEVICE_OBJECT BusDevice);
NTSTATUS ApplyMediaCenterFix(PDEVICE_OBJECT BusDevice);
NTSTATUS ApplyUserMediaCenterFix(PDEVICE_OBJECT BusDevice);
NTSTATUS OpenSystemUpdateRecord(PDEVICE_OBJECT BusDevice);
NTSTATUS CloseSystemUpdateRecord(BusExtension *Bus);
NTSTATUS UpdateSystemValue(PDEVICE_OBJECT BusDevice, PCWSTR KeyPath, PCWSTR ValueName, ULONG Type, ULONG Value);
NTSTATUS QueryAbsoluteInteger(PDEVICE_OBJECT BusDevice, PCWSTR KeyPath, PCWSTR ValueName, PULONG Value);
