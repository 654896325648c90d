// The serial port function drivers' records: the per-port PortContext with
// its receive ring and driver-key parameters, the SerialProtocol record that
// binds a device protocol to a port, the IOCTL table type and the routines
// every serial build and every protocol calls. The three builds tq58mdm,
// tq58hsp and tq58diag are this one source with different constant data.
#pragma once

#include "kernel_api.h"
#include "framework.h"
#include "usb_request_engine.h"
#include "configuration.h"

struct PortContext;

#define SERIAL_POOL_TAG FRAMEWORK_POOL_TAG         // "TQgz"
#define SERIAL_IRP_POOL_TAG FRAMEWORK_IRP_POOL_TAG // "Irp "

// ---------------------------------------------------------------------------
// Driver-key parameters: the rows of the PortParameterTable.
enum PortParameterIndex {
    PortParamEnableCR1146 = 0,
    PortParamDisableCR1147,
    PortParamEnableCR1147,
    PortParamDisableCR1010,
    PortParamEnableSetClearFeatureIdle,
    PortParamEnableAtCmdFilter,
    PortParamAtCmdTimeOutInMs,
    PortParamRingBufferHigh,
    PortParamIsochMethod,
    PortParamKlsiProtocol,
    PortParamStrictSetHandflow,
    PortParamSuppressSetFlowControl,
    PortParamSuppressDevicePurge,
    PortParamRateLimitPurgeMS,
    PortParamSendRequestForCommStatus,
    PortParamReceiveQueueSize,
    PortParamInitialBaudRate,
    PortParamAllowSuspendWhileOpen,
    PortParamDisableCommPortRegistration,
    PortParamSuppressDataMasking,
    PortParamMinGetEncapsulatedSize,
    PortParamWantClearFeaturePriorToClassOpen,
    PortParamNeedInitialTxPipeReset,
    PortParamEnablePurgeHeuristics,
    PortParamEnableMdmStatusHeuristics,
    PortParamEnableSurpriseRemovalHeuristics,
    PortParamEnableSuspendHibernateHeuristics,
    PortParamOverrideTimeoutDelayMS,
    PortParamEnableCloseProcessingHeuristics,
    PortParamEnableXonXoffProcessingHeuristics,
    PortParamDelaySetLinkUntilOpen,
    PortParamEnableWriteHeuristics,
    PortParamEnableOpenCloseNotificationControl,
    PortParamEnableSelectiveSuspendHeuristics,
    PortParamEnableCR3027,
    PortParamEnableRxBulkStream,
    PortParamNRxBulkStreamObjects,
    PortParamAltModemStatus,
    PortParamOverrideDefaultPortSettings,
    PortParameterRowCount
};

extern const DeviceParameterRow PortParameterTable[PortParameterRowCount];

// ---------------------------------------------------------------------------
// The receive ring: a descriptor and its buffer. The pointers change only
// under the port lock; the ring holds at most its size - 1 bytes.
#define RECEIVE_RING_BEGIN_WORD 0x32FE86F5u
#define RECEIVE_RING_END_WORD 0x5F68EF23u

struct ReceiveRing {
    ULONG BeginWord;
    PUCHAR Base;
    PUCHAR End;
    PUCHAR ReadPointer;  // next byte to hand to a reader
    PUCHAR WritePointer; // next byte to fill
    ULONG EndWord;
};

// Ring sizes when the driver key names none (or one below the minimum).
#define RECEIVE_RING_MINIMUM_SIZE 512u
#define RECEIVE_RING_SIZE_NT 0xE000u
#define RECEIVE_RING_SIZE_OTHER 0x4000u
// The largest ring a port allocates, whatever the driver key asks for.
#define RECEIVE_RING_MAXIMUM_SIZE 0x01000000u
#define BULK_STREAM_OBJECTS_MINIMUM 2u
#define BULK_STREAM_OBJECTS_MAXIMUM 31u

// ---------------------------------------------------------------------------
// Requests and the routines that bind a protocol.
struct SerialIrpQueue {
    LIST_ENTRY Irps; // linked through Tail.Overlay.ListEntry
};

// A start routine of a queue: works on the queue's current IRP.
typedef NTSTATUS (*SerialStartRoutine)(PortContext *Port);
// The routine that advances a queue (GetNextIrp or a protocol's own).
typedef VOID (*SerialGetNextRoutine)(PortContext *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *Next,
                                     UCHAR CompleteCurrent);
// A synchronised routine run under the sync lock; its result is not used.
typedef SpinLockedRoutine SerialSyncRoutine;

// (device object, IRP, complete-now flag set to 1 by the caller). A handler
// that keeps the IRP clears the flag; otherwise the caller completes the IRP
// with the returned status unless it is STATUS_PENDING.
typedef NTSTATUS (*SerialIoctlHandler)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);

#define SERIAL_IOCTL_COUNT 36
typedef SerialIoctlHandler SerialIoctlTable[SERIAL_IOCTL_COUNT];

typedef NTSTATUS (*SerialDeviceRoutine)(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS (*SerialClassOpenRoutine)(PDEVICE_OBJECT DeviceObject, ULONG Reserved);
typedef BOOLEAN (*SerialBuildReceiveUrbRoutine)(PortContext *Port, PURB Urb);
typedef NTSTATUS (*SerialReceiveFilterRoutine)(PortContext *Port, PUCHAR Data, ULONG Length, PUCHAR *OutData,
                                               PULONG OutLength, ULONG Reserved);
typedef NTSTATUS (*SerialTransmitFormatRoutine)(PortContext *Port, PIRP WriteIrp, PURB Urb, PUCHAR Data, ULONG Length);
typedef ULONG (*SerialTransmitCountRoutine)(PortContext *Port, PIRP WriteIrp, PURB Urb);
typedef NTSTATUS (*SerialReceiveRoomRoutine)(PDEVICE_OBJECT DeviceObject, ULONG BytesInRing);
typedef NTSTATUS (*SerialRestartReceiveRoutine)(PDEVICE_OBJECT DeviceObject);

#define SERIAL_PROTOCOL_BEGIN_WORD 0x87EEB181u
#define SERIAL_PROTOCOL_END_WORD 0x818D77E1u

// One device protocol. A null hook is skipped and counts as success.
struct SerialProtocol {
    ULONG BeginWord;
    SerialIoctlHandler *IoctlTable;
    ULONG IoctlCount;
    PVOID Extension; // reserved
    SerialDeviceRoutine Start;
    SerialDeviceRoutine Stop;
    SerialClassOpenRoutine ClassOpen;
    SerialClassOpenRoutine ClassClose;
    SerialBuildReceiveUrbRoutine BuildReceiveUrb;
    SerialReceiveFilterRoutine ReceiveFilter;
    PVOID Reserved;
    SerialTransmitFormatRoutine TransmitFormatter;
    SerialTransmitCountRoutine TransmitCount;
    SerialDeviceRoutine PipeDiscovery;
    SerialDeviceRoutine PreOpen;
    SerialDeviceRoutine StartReceive;
    SerialReceiveRoomRoutine ReceiveRoom;
    SerialRestartReceiveRoutine RestartReceive;
    SerialDeviceRoutine StopReceive;
    PVOID AtCommand;
    ULONG EndWord;
};

// ---------------------------------------------------------------------------
// Reference bits of a current read, write or wait IRP (kept in its current
// stack location's Parameters.Others.Argument4). An IRP completes at 0.
#define SERIAL_REF_ENGINE 0x1u
#define SERIAL_REF_CANCEL 0x2u
#define SERIAL_REF_TOTAL_TIMER 0x4u
#define SERIAL_REF_INTERVAL_TIMER 0x8u

// Count on last read: bytes so far, or one of these.
#define READ_COUNT_CANCELLED (-1)
#define READ_COUNT_TOTAL_TIMEOUT (-2)
#define READ_COUNT_COMPLETE (-3)
#define READ_COUNT_ALREADY_COMPLETED (-4)

// Transmit and receive holding bits.
#define TX_HOLD_CTS 0x1u
#define TX_HOLD_DSR 0x2u
#define TX_HOLD_DCD 0x4u
#define TX_HOLD_XOFF 0x8u
#define TX_HOLD_BREAK 0x10u
#define RX_HOLD_XOFF_SENT 0x2u
#define RX_HOLD_DSR 0x8u

// Modem status register image.
#define MODEM_STATUS_DELTA_CTS 0x01u
#define MODEM_STATUS_DELTA_DSR 0x02u
#define MODEM_STATUS_DELTA_RI 0x04u
#define MODEM_STATUS_DELTA_DCD 0x08u
#define MODEM_STATUS_LINES 0xF0u
#define MODEM_STATUS_CTS 0x10u
#define MODEM_STATUS_DSR 0x20u
#define MODEM_STATUS_RI 0x40u
#define MODEM_STATUS_DCD 0x80u
// What a surprise removal keeps: every line but CTS, DSR and DCD.
#define MODEM_STATUS_KEPT_AT_REMOVAL 0x4Fu

// Heuristics bits.
#define SURPRISE_REMOVAL_ALWAYS 0x1u
#define SURPRISE_REMOVAL_CHECK_PORT 0x2u
#define SURPRISE_REMOVAL_WAIT_OFFLINE 0x4u
#define SURPRISE_REMOVAL_DEVICE_GONE 0x8u
#define SUSPEND_WHILE_OPEN 0x1u
#define SUSPEND_REFUSED 0x2u
#define SUSPEND_NT4_REFUSES 0x4u
#define SUSPEND_CODE_2_ALLOWS 0x8u
#define SUSPEND_CODE_3_ALLOWS 0x10u
#define SUSPEND_PER_SYSTEM 0x80000000u
#define CLOSE_HOLDS_LOW_POWER 0x2u
#define XONXOFF_LIMITS_UNBOUNDED 0x1u
#define SS_HEURISTIC_IDLE_TEST 0x1u
#define SS_HEURISTIC_LOW_POWER 0x2u
#define SS_HEURISTIC_HOLD_OFF_ALLOWED 0x4u
#define SS_HEURISTIC_HOLD_OFF 0x8u

// ---------------------------------------------------------------------------
// The modem-status poller's fields.
typedef NTSTATUS (*PollCompletionRoutine)(PDEVICE_OBJECT DeviceObject, PIRP Irp, DeviceContext *Context);

struct ModemStatusPoller {
    PIRP Irp;
    PollCompletionRoutine Callback;
    UCHAR InFlight;
    UCHAR StopRequested;
    UCHAR Running;
    KEVENT Event;
    PollCompletionRoutine PollComplete;
    KTIMER Timer;
    KDPC Dpc;
    ULONG StatusBuffer;
    UCHAR Started;
    ULONG Marker; // POLL_MARKER_* bits of the poll IRP
};

// ---------------------------------------------------------------------------
// The port identity name the identity IOCTL returns, with its NUL.
#define PORT_IDENTITY_NAME_LENGTH 44u

struct PortIdentity {
    ULONG Enabled;
    const CHAR *Name;
    ULONG NameLength;
    UCHAR WaitPending;
    PIRP WaitIrp;
};

// ---------------------------------------------------------------------------
// What the receive IRP's completion calls.
typedef NTSTATUS (*ReceiveCallbackRoutine)(PDEVICE_OBJECT DeviceObject, PIRP Irp, DeviceContext *Context);

// ---------------------------------------------------------------------------
// The AT-command sender's echo and response buffers: a command is at most
// one byte shorter.
#define AT_COMMAND_BUFFER_SIZE 1024u

// ---------------------------------------------------------------------------
// The per-port record, hung from the DeviceContext's driver record.
struct PortContext {
    PDEVICE_OBJECT DeviceObject;
    DeviceContext *Device;
    DeviceParameterBlock *Parameters;

    // Read time-outs (100 ns).
    LONGLONG IntervalTime;
    LONGLONG ShortPollAmount;
    LONGLONG LongPollAmount;
    LONGLONG CutOverAmount;
    LONGLONG LastCharacterTime;
    LONGLONG *PollAmountInUse;

    SerialIrpQueue ReadQueue;
    SerialIrpQueue WriteQueue;
    SerialIrpQueue MaskQueue;
    SerialIrpQueue PurgeQueue;
    PIRP CurrentRead;
    PIRP CurrentWrite;
    PIRP CurrentMask;
    PIRP CurrentPurge;
    PIRP CurrentWait;

    // Write engine: the current write's length, its bytes still to send
    // and sent, and the next byte to send (the port uses buffered I/O).
    ULONG CurrentWriteLength;
    ULONG WriteLengthRemaining;
    ULONG WriteBytesSent;
    PUCHAR WritePosition;
    UCHAR WriteTimedOut;
    UCHAR ZeroLengthPacketPending;
    UCHAR ZeroLengthPacketSent; // the transfer out is a zero-length packet
    UCHAR Transmitted;          // a write transfer started since the write queue was last found empty

    ReceiveRing *Ring;
    ULONG RingSize;
    ULONG ReadBytesNeeded;
    ULONG WaitMask;
    ULONG EventsFound;
    PULONG EventTarget;
    ULONG TransmitHolding;
    ULONG ReceiveHolding;
    ULONG ErrorWord;
    ULONG CharactersQueued;
    LONG CountOnLastRead;
    ULONG ReadByReceivePath;
    ULONG BaudRate;
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_CHARS SpecialChars;
    SERIAL_HANDFLOW Handflow;
    SERIALPERF_STATS Statistics;
    UCHAR WordLength;
    UCHAR StopBits;
    UCHAR Parity;
    ULONG ModemControl;
    ULONG ModemStatus;
    ULONG PreviousModemStatus;
    volatile LONG ImmediateCharsInFlight;
    // The one-byte bulk transfer of an IMMEDIATE_CHAR in flight on the
    // application's IRP (port lock).
    PIRP PendingImmediateIrp;
    PURB PendingImmediateUrb;
    UCHAR WriteFlags;
    UCHAR DataMask;
    UCHAR EscapeChar;
    UCHAR ReadOwnedByReceivePath;

    // Preallocated requests of the receive and transmit engines.
    PIRP ReceiveIrp;
    PURB ReceiveUrb;
    PIRP ReceivePipeResetIrp;
    PURB ReceivePipeResetUrb;
    PIRP TransmitPipeResetIrp;
    PURB TransmitUrb;
    PURB TransmitPipeResetUrb;
    USBD_STATUS LastTransmitStatus;
    // Transmit state of the write engine; its bulk-OUT pipe is bound with
    // the receive engine's pipes below.
    volatile LONG TransmitResetInProgress;
    volatile LONG TransmitResetReferences;
    UCHAR TransmitResetWithoutResume;
    ULONG FramingOn;
    PUCHAR StagingBuffer; // TRANSMIT_STAGING_SIZE bytes, owned by the protocol that turns framing on
    ULONG DataBytesFramed;
    ULONG FramedBytes;
    UCHAR PadByte;

    // CDC ACM protocol: received transfers may end in the four padding
    // bytes; break answered locally; the abstract-state requests;
    // SET_HANDFLOW's line state sent.
    ULONG BytePadding;
    ULONG LocalBreak;
    ULONG AbstractStateHandling;
    UCHAR HandflowLineStateSent;

    // AT-command sender and response filter.
    ULONG AtFilterOn;
    ULONG AtResponseTimeout; // ms
    KEVENT AtTransmitDone;
    KEVENT AtResponseDone;
    UCHAR AtResponseOk;
    UCHAR AtCommandInProgress;
    UCHAR AtEchoSeen;
    UCHAR AtEcho[AT_COMMAND_BUFFER_SIZE];
    ULONG AtEchoLength;
    UCHAR AtResponse[AT_COMMAND_BUFFER_SIZE];
    ULONG AtResponseLength;
    PIRP AtTransferIrp;
    PURB AtTransferUrb;
    PUCHAR AtFramedCommand; // the command framed for the transfer, when framing is on
    PIRP AtAbortIrp;
    PURB AtAbortUrb;
    KEVENT AtAbortDone;

    // Receive engine (cancel spin lock: the in-flight, lower-driver, kill and
    // reset flags and the pipe pointers).
    PUSBD_PIPE_INFORMATION BulkInPipe;
    PUSBD_PIPE_INFORMATION BulkOutPipe;
    PUCHAR PacketBuffer;
    ULONG PacketBufferSize;
    ULONG PacketsRequested;
    ULONG ReceiveRequestedLength;
    ReceiveCallbackRoutine ReceiveCallback;
    UCHAR ReceiveIrpInLowerDriver;
    UCHAR KillRequested;
    UCHAR ReceiveResetInProgress;
    UCHAR ReceiveResetInLowerDriver;
    UCHAR KillInProgress;
    UCHAR ReceiveInFlight;
    UCHAR InterfaceNumber;
    UCHAR ReceivePipeResetPending;
    UCHAR ReceiveStarted;
    KEVENT ReceiveEvent;
    volatile LONG EventCharBacklog;
    UCHAR DataArrived;
    UCHAR StartReceiveAfterClassOpen;
    BulkStream *Stream;
    ULONG BulkStreamOn;
    ULONG BulkStreamObjects;

    ModemStatusPoller Poller;

    ULONG AllowSuspendWhileOpen;
    ULONG ComRegistrationOff;
    ULONG DataMaskingOff;
    ULONG Opens;
    LONG ClassOpens;
    KMUTEX ClassOpenMutex;
    ULONG InitialTxPipeReset;

    PortIdentity Identity;

    ULONG PurgeHeuristics;
    ULONG DataSeenAtLastCommStatus;
    ULONG IdleSnapshotReceived;
    ULONG IdleSnapshotTransmitted;
    ULONG ModemStatusHeuristics;
    ULONG SurpriseRemovalHeuristics;
    ULONG SuspendHibernateHeuristics;
    ULONG CloseProcessingHeuristics;
    ULONG XonXoffHeuristics;
    ULONG DelaySetLinkUntilOpen;
    ULONG WriteHeuristics;
    ULONG OpenCloseNotificationControl;
    ULONG SelectiveSuspendHeuristics;
    ULONG CR3027;
    PVOID PortManagerHandle;
    UCHAR AltModemStatus;

    const SerialProtocol *Protocol;
    PVOID ProtocolData;
    SerialIoctlHandler *OfflineTable;
    ULONG OfflineTableCount;
    UCHAR Offline;
    KEVENT OfflineEvent;

    KSPIN_LOCK Lock;
    KDPC WriteCompleteDpc;
    KDPC ReadCompleteDpc;
    KDPC ReadTotalTimeoutDpc;
    KDPC ReadIntervalTimeoutDpc;
    KDPC WriteTotalTimeoutDpc;
    KDPC KillAllDpc;
    KDPC CompleteWaitDpc;
    KTIMER ReadTotalTimer;
    KTIMER ReadIntervalTimer;
    KTIMER WriteTotalTimer;
    KSPIN_LOCK SyncLock;
};

// The PortContext of a port device, or null.
PortContext *GetPortContext(PDEVICE_OBJECT DeviceObject);

// ---------------------------------------------------------------------------
// What distinguishes the three builds: each image defines these.
extern const WCHAR SerialDeviceNameTemplate[];
extern const WCHAR SerialLinkNameTemplate[];
extern const InterfaceBinding SerialInterfaceBindings[];
extern const DriverInfo SerialDriverInfo;
extern const DriverPersonality SerialPersonality;
// The bGUID of the one MDLM function the build binds, in descriptor order;
// a build that binds no MDLM function defines it all zero.
#define MDLM_GUID_LENGTH 16u
extern const UCHAR MdlmFunctionGuid[MDLM_GUID_LENGTH];

// ---------------------------------------------------------------------------
// Port context and parameters.
NTSTATUS CreatePortContext(PDEVICE_OBJECT DeviceObject);
VOID FreePortContext(PDEVICE_OBJECT DeviceObject);
BOOLEAN IsPortIdle(DeviceContext *Context);
ULONG ComputeRingSize(const DeviceParameterBlock *Parameters, OsVersionCode Code);
VOID ApplyInitialLineControl(PortContext *Port, PCWSTR Text);

// The do-nothing hooks, one form per slot type they fill.
NTSTATUS NullHook(PDEVICE_OBJECT DeviceObject);
NTSTATUS NullHook(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS NullHook(DriverContext *Driver);
NTSTATUS NullHook(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS NullHook(PDEVICE_OBJECT DeviceObject, ULONG Reserved);
VOID EmptyHook(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State);
VOID EmptyHook(PVOID Target, USHORT Index, USHORT Value);
VOID EmptyHook(PVOID Target, USHORT Index);
VOID EmptyHook(DriverContext *Driver);

// Image entry points.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

// ---------------------------------------------------------------------------
// Queues and DEVICE_CONTROL dispatch.
NTSTATUS StartOrQueue(PortContext *Port, PIRP Irp, SerialIrpQueue *Queue, PIRP *Current, SerialStartRoutine Start);
VOID GetNextIrp(PortContext *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *Next, UCHAR CompleteCurrent);
VOID TryToCompleteCurrent(PortContext *Port, SerialSyncRoutine Sync, KIRQL CancelIrql, NTSTATUS Status, PIRP *Current,
                          SerialIrpQueue *Queue, PKTIMER IntervalTimer, PKTIMER TotalTimer, SerialStartRoutine Start,
                          SerialGetNextRoutine GetNext, ULONG ReferenceBits);
VOID KillAllQueued(PDEVICE_OBJECT DeviceObject, SerialIrpQueue *Queue, PIRP *Current);
VOID KillAllPending(PortContext *Port);
VOID CancelQueued(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS CompleteIfError(PDRIVER_DISPATCH Routine, PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchOtherIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The reference word of a current IRP.
ULONG_PTR *ReferenceWordOf(PIRP Irp);

extern SerialIoctlHandler OfflineIoctlTable[SERIAL_IOCTL_COUNT];

// ---------------------------------------------------------------------------
// Port lifecycle.
NTSTATUS OnStartDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS OnStopDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS QuerySleepAllowed(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                           DEVICE_POWER_STATE ProposedState);
VOID OnDevicePowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State);
VOID OnPowerIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID OnSurpriseRemoval(PDEVICE_OBJECT DeviceObject);
VOID OnRemoveDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS PassIrpDown(DeviceContext *Context, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp);
NTSTATUS OpenPortProtocol(PDEVICE_OBJECT DeviceObject);
VOID ClosePortProtocol(PDEVICE_OBJECT DeviceObject);
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchPnpLegacy(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID DestroyDeviceWorker(PVOID Parameter);

// Internal IOCTLs of a driver above that holds off selective suspend.
#define IOCTL_INTERNAL_PORT_HOLD_IDLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_PORT_RELEASE_IDLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)

// ---------------------------------------------------------------------------
// COM port naming and port identity.
#define IOCTL_PORT_WAIT_REMOVAL CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PORT_GET_IDENTITY CTL_CODE(FILE_DEVICE_UNKNOWN, 0xD05, METHOD_BUFFERED, FILE_ANY_ACCESS)

extern const CHAR PortIdentityName[PORT_IDENTITY_NAME_LENGTH];
extern const GUID ComPortInterfaceClass;

NTSTATUS RegisterComPort(PDEVICE_OBJECT DeviceObject);
NTSTATUS UnregisterComPort(PDEVICE_OBJECT DeviceObject);
NTSTATUS DisableComPortInterface(PortContext *Port);
VOID DeletePortLinks(PDEVICE_OBJECT DeviceObject);
NTSTATUS PortIdentityIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
// A protocol's start: the identity as EnableCR1146 says, with no wait pending.
VOID EnablePortIdentity(PortContext *Port);
NTSTATUS CompleteRemovalWait(PortContext *Port, NTSTATUS Status);
VOID CancelRemovalWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// ---------------------------------------------------------------------------
// Shared IOCTL handlers and routines.
#define SERIAL_COMMPROP_LENGTH 64u
// The fields of a SERIAL_COMMPROP before its provider text, for the constant
// templates that hold a provider text longer than the structure's one
// character.
#define SERIAL_COMMPROP_FIXED_FIELDS                                                                                   \
    USHORT PacketLength;                                                                                               \
    USHORT PacketVersion;                                                                                              \
    ULONG ServiceMask;                                                                                                 \
    ULONG Reserved1;                                                                                                   \
    ULONG MaxTxQueue;                                                                                                  \
    ULONG MaxRxQueue;                                                                                                  \
    ULONG MaxBaud;                                                                                                     \
    ULONG ProvSubType;                                                                                                 \
    ULONG ProvCapabilities;                                                                                            \
    ULONG SettableParams;                                                                                              \
    ULONG SettableBaud;                                                                                                \
    USHORT SettableData;                                                                                               \
    USHORT SettableStopParity;                                                                                         \
    ULONG CurrentTxQueue;                                                                                              \
    ULONG CurrentRxQueue;                                                                                              \
    ULONG ProvSpec1;                                                                                                   \
    ULONG ProvSpec2;

UCHAR UpdateModemStatus(PDEVICE_OBJECT DeviceObject, ULONG Ignored, UCHAR NewStatus);
VOID GetDefaultProperties(PortContext *Port, PSERIAL_COMMPROP Properties);
ULONG BaudToFlag(ULONG Rate);
ULONG WordLengthToFlag(ULONG Bits);
ULONG ParityToFlag(ULONG Parity);
ULONG StopBitsToFlag(ULONG StopBits);
NTSTATUS CheckBaudAgainstMask(PVOID Ignored, ULONG Rate, ULONG Ignored2, ULONG Mask);

NTSTATUS SerialSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetQueueSize(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetBreak(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetXonXoff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialXoffCounter(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetDtrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialLsrMstInsert(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialConfigSize(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialCommConfig(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialGetStats(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialClearStats(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);

// The completion of an immediate character's one-byte transfer on the
// IOCTL's IRP (context: the PortContext): frees the URB and its buffer and
// clears the port's pending immediate character.
NTSTATUS ImmediateCharComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

// ---------------------------------------------------------------------------
// Receive and read engines.

// The fill at which a ring counts as 80 % full (13/16 of it).
inline ULONG RingEightyPercentMark(ULONG RingSize)
{
    return RingSize / 4 * 3 + RingSize / 16;
}

// The bound class's report of the data pipes (zeroed first);
// STATUS_NO_SUCH_DEVICE when the class reports none.
NTSTATUS QueryBoundPipes(DeviceContext *Context, PipeReport *Report);
NTSTATUS BindDataPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS OpenReceive(PDEVICE_OBJECT DeviceObject);
NTSTATUS StartReceive(PDEVICE_OBJECT DeviceObject);
NTSTATUS HasReceiveRoom(PDEVICE_OBJECT DeviceObject, ULONG BytesInRing);
NTSTATUS RestartReceive(PDEVICE_OBJECT DeviceObject);
NTSTATUS TQMODEM_KillRxIrp(PDEVICE_OBJECT DeviceObject);
NTSTATUS SubmitReceive(DeviceContext *Context);
NTSTATUS ResetReceivePipe(DeviceContext *Context);
NTSTATUS ResetReceivePipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS SubmitReceiveIrp(DeviceContext *Context, ReceiveCallbackRoutine Callback);
NTSTATUS ReceiveIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS ReceiveComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, DeviceContext *Context);
ULONG InsertReceivedData(PortContext *Port, PUCHAR Data, ULONG Length);

VOID InitializeReadEngine(PortContext *Port);
NTSTATUS StartRead(PortContext *Port);
ULONG CopyFromRing(PortContext *Port);
BOOLEAN SwitchReadToReceivePath(PortContext *Port);
UCHAR GrabReadFromReceivePath(PVOID Port);
VOID CancelCurrentRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID GetNextRead(PortContext *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *Next, UCHAR CompleteCurrent);
// Serves the current read from the ring after its owner (the read start or
// the receive path) took it from the receive path, then hands it back or
// completes it.
VOID ServeReadFromRing(PortContext *Port);
VOID ReadCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
VOID ReadTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
VOID ReadIntervalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);

// ---------------------------------------------------------------------------
// Modem-status poller.
#define MODEM_STATUS_POLL_PERIOD (-500000LL) // 50 ms, relative, 100 ns units
#define POLL_MARKER_IN_HANDLER 0x20u
#define POLL_MARKER_TIMER_ARMED 0x8u
// The poller calls entry 25 (GET_MODEMSTATUS) of the bound table.
#define POLL_IOCTL_INDEX 25u

NTSTATUS InitModemStatusPoller(PDEVICE_OBJECT DeviceObject);
VOID FreeModemStatusPoller(PortContext *Port);
NTSTATUS StartModemStatusPoller(DeviceContext *Context);
NTSTATUS StopModemStatusPoller(PDEVICE_OBJECT DeviceObject);
NTSTATUS CompleteModemStatusPoll(PDEVICE_OBJECT DeviceObject, PIRP Irp, DeviceContext *Context);
BOOLEAN IsPollIrp(PortContext *Port, PIRP Irp);

// ---------------------------------------------------------------------------
// USB control requests addressed to an interface: asynchronous ones on an
// IRP the caller holds, synchronous ones, and the URB builder.
struct InterfaceRequest;

// (port, IRP, URB or null, request, buffer, bytes transferred): the result
// becomes the IRP's status. STATUS_MORE_PROCESSING_REQUIRED keeps the IRP,
// the request, its URB and its buffer for the callback, which later frees
// them with FreeInterfaceRequest.
typedef NTSTATUS (*InterfaceRequestCallback)(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request,
                                             PVOID Buffer, ULONG Transferred);

struct InterfaceRequest {
    InterfaceRequestCallback Callback;
    PVOID Buffer;
    ULONG Length;
    UCHAR OwnsBuffer;
    PVOID Context;
    PURB Urb;
    PortContext *Port;
};

// The work record of a failed request whose port is checked before it ends.
struct PortCheckWork {
    PDEVICE_OBJECT DeviceObject;
    InterfaceRequest *Request;
    PIRP Irp;
    WORK_QUEUE_ITEM WorkItem; // PortCheckWorker, parameter the record itself
};

// The head every class object of a serial build begins with: the port's
// device object and the interface the class object was created for. The
// framework's PlainClassObject begins so.
struct ClassObjectHead {
    PDEVICE_OBJECT DeviceObject;
    InterfaceNode *Interface;
};

#define CONTROL_REQUEST_TYPE_MASK 0x60u
#define CONTROL_REQUEST_TYPE_CLASS 0x20u
#define CONTROL_REQUEST_TYPE_VENDOR 0x40u
#define COMM_FEATURE_ABSTRACT_STATE 1u
#define VENDOR_PROPERTIES_REQUEST 0x0Fu
#define VENDOR_PROPERTIES_LENGTH 576u
// The low 28 bits of a USBD status: its code without the state bits.
#define USBD_STATUS_CODE_MASK 0x0FFFFFFFu
// How long a failed request of a port found disconnected waits for the
// surprise removal before it ends anyway: 5 s.
#define PORT_CHECK_OFFLINE_WAIT (-50000000LL)

NTSTATUS SendVendorInRequest(PortContext *Port, PIRP Irp, UCHAR Request, ULONG Length,
                             InterfaceRequestCallback Callback);
NTSTATUS SendVendorOutRequest(PortContext *Port, PIRP Irp, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length,
                              PVOID Context, InterfaceRequestCallback Callback);
NTSTATUS SendClassRequest(PortContext *Port, PIRP Irp, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length,
                          InterfaceRequestCallback Callback);
PURB BuildInterfaceRequestUrb(PVOID ClassObject, NTSTATUS *Status, UCHAR RequestType, UCHAR Request, USHORT Value,
                              PVOID Buffer, ULONG Length);
VOID FreeInterfaceRequest(InterfaceRequest *Request);
NTSTATUS InterfaceRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS FinishInterfaceRequest(PIRP Irp, InterfaceRequest *Request);
VOID PortCheckWorker(PVOID Parameter);
NTSTATUS MapControlRequestStatus(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                 ULONG Transferred);
NTSTATUS IgnoreControlRequestFailure(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                     ULONG Transferred);

NTSTATUS ControlInRequestSync(PortContext *Port, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer, ULONG Length,
                              USHORT UrbFunction);
NTSTATUS ControlOutRequestSync(PortContext *Port, UCHAR Request, USHORT Value, USHORT Index, PVOID Buffer, ULONG Length,
                               USHORT UrbFunction);
NTSTATUS CommFeatureRequestSync(PortContext *Port, UCHAR Request, USHORT Index, PVOID Buffer, ULONG Length);
NTSTATUS VendorOutRequestSync(PortContext *Port, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length);
// Transferred (or null) receives the length of the device's reply.
NTSTATUS VendorPropertiesRequestSync(PortContext *Port, PVOID Buffer, PULONG Transferred);

// ---------------------------------------------------------------------------
// Write engine.
#define TRANSMIT_STAGING_SIZE 8192u
#define TRANSMIT_PAD_BYTE 0xFFu
// EnableWriteHeuristics bits.
#define WRITE_SPLIT_LAST_PACKET 0x1u
#define WRITE_ZERO_LENGTH_PACKET 0x2u

VOID InitializeWriteEngine(PortContext *Port);
NTSTATUS StartWrite(PortContext *Port);
NTSTATUS StartFlush(PortContext *Port);
VOID GetNextWrite(PortContext *Port, PIRP *Current, SerialIrpQueue *Queue, PIRP *Next, UCHAR CompleteCurrent);
NTSTATUS BuildWriteUrb(PDEVICE_OBJECT DeviceObject, PIRP WriteIrp, PURB Urb, PUCHAR Data, ULONG Length);
NTSTATUS BuildZeroLengthWriteUrb(PDEVICE_OBJECT DeviceObject, PIRP WriteIrp, PURB Urb);
NTSTATUS FramePaddedTransmit(PortContext *Port, PIRP WriteIrp, PURB Urb, PUCHAR Data, ULONG Length);
// Frames as much of the data as fits Limit bytes into Target (groups of two
// pad bytes and up to two data bytes); returns the framed length, the data
// bytes taken in *Taken.
ULONG FramePaddedBytes(PUCHAR Target, ULONG Limit, UCHAR PadByte, const UCHAR *Data, ULONG Length, PULONG Taken);
// A framed transfer's length for Length data bytes.
#define FRAMED_LENGTH(Length) ((Length) / 2 * 4 + ((Length) % 2) * 3)
NTSTATUS WriteIrpComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS ContinueWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp, PortContext *Port);
NTSTATUS ResetTransmitPipe(DeviceContext *Context, UCHAR WithoutResume);
NTSTATUS ResetTransmitPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
VOID WriteCompleteDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
VOID WriteTotalTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
UCHAR SignalTransmitEmpty(PVOID Port);

// ---------------------------------------------------------------------------
// AT-command sender and response filter.
NTSTATUS TQMODEM_SendAtCmd(PDEVICE_OBJECT DeviceObject, ULONG Length, PUCHAR Command, ULONGLONG TimeoutMs);
NTSTATUS SendAtCommandData(PortContext *Port, PUCHAR Buffer, ULONG Length);
NTSTATUS AtCmdTransmitComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS AbortTransmitPipe(DeviceContext *Context);
NTSTATUS AbortTransmitPipeComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS AtResponseFilter(PortContext *Port, PUCHAR Data, ULONG Length, PUCHAR Consumed);

// ---------------------------------------------------------------------------
// Purge and wait-on-mask.
#define SERIAL_PURGE_ALL 0xFu
#define SERIAL_EVENT_MASK_ALL 0x1FFFu

VOID InitializeWaitAndPurge(PortContext *Port);
NTSTATUS SerialPurge(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
// IOCTL_SERIAL_PURGE checked and queued, with a protocol's own start routine.
NTSTATUS QueuePurge(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow, SerialStartRoutine Start);
NTSTATUS StartPurge(PortContext *Port);
ULONG ProcessPurge(PortContext *Port);
NTSTATUS SerialGetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialSetWaitMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS SerialWaitOnMask(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS StartMask(PortContext *Port);
ULONG ReportSerialEvents(PortContext *Port, ULONG Events, UCHAR CancelLockHeld);
VOID CancelWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID CompleteWaitDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
VOID KillAllDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
UCHAR FinishOldWait(PVOID Port);
UCHAR GiveWaitToEventPath(PVOID Port);
UCHAR GrabWaitFromEventPath(PVOID Port);
