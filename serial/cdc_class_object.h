// The per-function record of a USB communication-class function: its
// class-specific descriptors, the interfaces its Union names, the state of
// the notification engine on its interrupt pipe and of its operational
// modes. tq58mdm creates it through CdcInterfaceClass, tq58hsp and tq58diag
// through their MDLM class; the protocols reach it through the class-object
// field of the port's DeviceContext.
#pragma once

#include "serial.h"

struct CdcClassObject;
struct NotificationWaiter;

#define CDC_SUBORDINATE_MAX 8u
#define CDC_WAITER_SLOTS 512u
#define CDC_VENDOR_SLOT_BASE 256u
#define CDC_NOTIFICATION_BUFFER_SIZE 128u
#define CDC_NOTIFICATION_HEADER_SIZE 8u
#define CDC_REQUEST_BUFFER_SIZE 256u

#define CDC_REASSEMBLY_IDLE 0u
#define CDC_REASSEMBLY_COLLECTING 1u
#define CDC_REASSEMBLY_COMPLETE 2u

// The routine that completes an interrupt transfer of the notification
// cycle: (port device object, IRP, object).
typedef NTSTATUS (*CdcReadCallback)(PDEVICE_OBJECT DeviceObject, PIRP Irp, CdcClassObject *Object);

// The handler slots a protocol installs. The device form gets the port's
// device object, the object form the class object.
typedef VOID (*CdcValueHandler)(PVOID Target, USHORT Index, USHORT Value);
typedef VOID (*CdcIndexHandler)(PVOID Target, USHORT Index);
typedef VOID (*CdcDataHandler)(PVOID Target, USHORT Index, USHORT Length, PUCHAR Data);
typedef VOID (*CdcOtherHandler)(PDEVICE_OBJECT DeviceObject, PUCHAR Notification, PUCHAR Flag);

#define CDC_HANDLERS_BEGIN_WORD 0x498464C0u
#define CDC_HANDLERS_END_WORD 0xA91811D0u

struct CdcNotificationHandlers {
    ULONG BeginWord;
    CdcValueHandler NetworkConnection;
    CdcIndexHandler ResponseAvailable;
    CdcValueHandler AuxJackHookState;
    CdcIndexHandler RingDetect;
    CdcValueHandler SerialState;
    CdcDataHandler CallStateChange;
    CdcDataHandler LineStateChange;
    CdcDataHandler ConnectionSpeedChange;
    CdcValueHandler ObjectNetworkConnection;
    CdcIndexHandler ObjectResponseAvailable;
    CdcValueHandler ObjectAuxJackHookState;
    CdcIndexHandler ObjectRingDetect;
    CdcValueHandler ObjectSerialState;
    CdcDataHandler ObjectCallStateChange;
    CdcDataHandler ObjectLineStateChange;
    CdcDataHandler ObjectConnectionSpeedChange;
    CdcOtherHandler OtherNotification;
    ULONG EndWord;
};

typedef VOID (*NotificationWaiterRoutine)(CdcClassObject *Object, NotificationWaiter *Waiter);

// One caller waiting for one notification; owned by the caller.
struct NotificationWaiter {
    PDEVICE_OBJECT DeviceObject;
    NotificationWaiterRoutine volatile Armed; // exchanged atomically
    UCHAR Kind;
    UCHAR Code;
    NotificationWaiterRoutine Completion;
    volatile LONG *ReferenceCounter;
    PUCHAR Buffer;
    ULONG BufferLength;
    NTSTATUS Status;
    ULONGLONG Bytes;
    UCHAR Cancelled;
    KTIMER Timer;
    KDPC TimerDpc;
    CdcClassObject *Object;
    PVOID BindingContext;
};

// The record begins with the port's device object and the communication
// interface, in that order, so that the control requests (which address the
// interface a class object was made for) read it as a ClassObjectHead.
struct CdcClassObject {
    PDEVICE_OBJECT DeviceObject;
    InterfaceNode *CommunicationInterface;
    PVOID BindingContext;
    PUCHAR FunctionDescriptor;
    UCHAR AcmCapabilities;
    ULONG SubordinateCount;
    InterfaceNode *Subordinates[CDC_SUBORDINATE_MAX];
    UCHAR EthernetFunction;

    // Notification engine.
    KSPIN_LOCK NotificationLock;
    const CdcNotificationHandlers *Handlers;
    PURB InterruptUrb;
    PURB ResetUrb;
    PIRP InterruptIrp;
    CdcReadCallback ReadCallback;
    PUCHAR InterruptBuffer;
    PUSBD_PIPE_INFORMATION InterruptPipe;
    UCHAR Stopping;
    NotificationWaiter *WaiterSlots[CDC_WAITER_SLOTS];
    NotificationWaiter *CurrentWaiter;
    LONG UseCount;
    KMUTEX NotificationMutex;
    KEVENT ProcessingEnded;
    ULONG ReassemblyState;
    ULONG ExpectedLength;
    ULONG CollectedLength;
    PUCHAR ReassemblyBuffer;
    // The read that failed with a stall was followed by a pipe reset; a
    // second stall in a row ends the cycle rather than resetting for ever.
    UCHAR InterruptStallReset;

    // Operational modes.
    UCHAR McpcFunction;
    UCHAR ModeSelected;
    UCHAR SelectedMode;
    UCHAR Mode;
    UCHAR Active;
    USHORT ActiveLink;
    USHORT Link;
    UCHAR VendorModeReported;
    UCHAR VendorMode;
    PUCHAR RequestBuffer;

    // Long form only: subclasses 2, 6, 8, 0x86 and 0x88.
    PUCHAR EthernetDescriptor;
    ULONG EthernetStatistics;
    USHORT MaximumSegmentSize;
    USHORT MulticastFilters;
    UCHAR PowerFilters;
    UCHAR MacAddress[6];
    ULONG EthernetVariant;
};

// The short form ends before the Ethernet part.
#define CDC_CLASS_OBJECT_SHORT_SIZE FIELD_OFFSET(CdcClassObject, EthernetDescriptor)
#define CDC_CLASS_OBJECT_LONG_SIZE sizeof(CdcClassObject)

#define CDC_PIPE_REPORT_KIND 2u

// ---------------------------------------------------------------------------
// Class objects.
extern const InterfaceClassOps CdcInterfaceClass;

NTSTATUS CreateCdcClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject);
NTSTATUS CreateCdcClassObjectEx(PDEVICE_OBJECT DeviceObject, PVOID BindingContext, AltSettingNode *Setting,
                                PVOID *ClassObject);
NTSTATUS InitCdcClassObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS InitCdcClassObjectEx(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
NTSTATUS DestroyCdcClassObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS DestroyCdcClassObjectEx(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
NTSTATUS GetCdcDataPipes(PDEVICE_OBJECT DeviceObject, PipeReport *Report);
NTSTATUS GetCdcDataPipesEx(PVOID Unused, CdcClassObject *Object, PVOID Unused2, PipeReport *Report);
NTSTATUS ParseCdcFunction(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, CdcClassObject *Object, UCHAR Strict);
NTSTATUS ReadEthernetMacAddress(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
NTSTATUS SelectCdcFunctionInterfaces(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
NTSTATUS FilterConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Copy,
                                       const USB_CONFIGURATION_DESCRIPTOR *Configuration, ULONG OsVersionCode);
// A class-specific descriptor of the setting's interface: after its interface
// descriptor, before the next one.
PUSB_COMMON_DESCRIPTOR FindFunctionalDescriptor(AltSettingNode *Setting, LONG DescriptorType, LONG Subtype);
// A report of this class's kind that names nothing yet.
VOID StartPipeReport(PipeReport *Report);
// The setting's interface information and its first two pipes sorted by
// direction (a single pipe is seen twice); the report's other fields stay.
VOID ReportInterfacePipes(AltSettingNode *Setting, PipeReport *Report);

// ---------------------------------------------------------------------------
// Notification engine.
NTSTATUS InitNotificationResources(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
VOID FreeNotificationResources(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
NTSTATUS StartNotificationProcessing(CdcClassObject *Object);
NTSTATUS TQCDC_StopNotificationProcessingExGen(CdcClassObject *Object);
NTSTATUS RegisterNotificationWaiter(CdcClassObject *Object, NotificationWaiter *Waiter);
BOOLEAN CancelNotificationWaiter(NotificationWaiter *Waiter);
VOID NotificationWaiterCancelled(CdcClassObject *Object, NotificationWaiter *Waiter);
VOID NotificationWaiterTimeoutDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
NTSTATUS StartInterruptRead(CdcClassObject *Object, BOOLEAN ResetFirst);
NTSTATUS ResetInterruptPipeAndRead(CdcClassObject *Object);
NTSTATUS InterruptPipeResetDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS SendInterruptRead(CdcClassObject *Object, CdcReadCallback Callback);
NTSTATUS InterruptReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
NTSTATUS NotificationReadDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, CdcClassObject *Object);
VOID ProcessNotificationData(CdcClassObject *Object, PUCHAR Packet, ULONG Length);

// ---------------------------------------------------------------------------
// Operational-mode requests.
#define MCPC_SUBCLASS 0x88u
#define MCPC_REQUEST_SELECT_MODE 0x60u
#define MCPC_REQUEST_ACTIVATE 0x62u
#define MCPC_REQUEST_DEACTIVATE 0x63u
#define MCPC_CONFIRMATION_KIND 0xC1u
#define MCPC_CONFIRMATION_CODE 0x31u
#define MCPC_MODE_REPORT_CODE 0x30u
#define MCPC_ACTIVATE_DATA_LENGTH 2u

// What a caller of a synchronous request waits on.
struct ModeCompletionBlock {
    KEVENT Event; // notification
    NTSTATUS Status;
};

struct ModeRequest;
typedef VOID (*ModeRequestCallback)(CdcClassObject *Object, PVOID CallbackContext, NTSTATUS Result, UCHAR TimedOut,
                                    ULONG DataLength);

// One request; the reference count is its first field, so that the waiter's
// reference counter leads back to it.
struct ModeRequest {
    volatile LONG ReferenceCount;
    PDEVICE_OBJECT DeviceObject;
    volatile NTSTATUS Status;
    ULONG DataLength;
    UCHAR NotificationCode;
    USHORT Value;
    NotificationWaiter Waiter;
    ModeRequestCallback FinalCallback;
    PVOID CallbackContext;
    CdcClassObject *Object;
};

VOID ActivateOperationalMode(CdcClassObject *Object);
NTSTATUS DeactivateOperationalMode(CdcClassObject *Object);
NTSTATUS SelectModeSync(CdcClassObject *Object, USHORT Mode);
NTSTATUS SendActivateRequest(CdcClassObject *Object, USHORT Value, ULONG Length, PUCHAR Data,
                             ModeRequestCallback Callback, ModeCompletionBlock *Block);
NTSTATUS SendDeactivateRequest(CdcClassObject *Object, USHORT Value, ModeRequestCallback Callback,
                               ModeCompletionBlock *Block);
NTSTATUS SendSelectModeRequest(CdcClassObject *Object, USHORT Value, ModeRequestCallback Callback,
                               ModeCompletionBlock *Block);
VOID ReleaseModeRequest(ModeRequest *Request, UCHAR TimedOut);
VOID ModeUrbDone(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus, UCHAR Flag);
VOID SignalModeRequestEvent(CdcClassObject *Object, PVOID CallbackContext, NTSTATUS Result, UCHAR TimedOut,
                            ULONG DataLength);

// ---------------------------------------------------------------------------
// The CDC ACM protocol.
extern const SerialProtocol CdcAcmSerialProtocol;
extern SerialIoctlHandler CdcAcmIoctlTable[SERIAL_IOCTL_COUNT];

NTSTATUS CdcAcmStart(PDEVICE_OBJECT DeviceObject);
NTSTATUS CdcAcmStop(PDEVICE_OBJECT DeviceObject);
NTSTATUS CdcAcmClassOpen(PDEVICE_OBJECT DeviceObject, ULONG Reserved);
NTSTATUS CdcAcmClassClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved);
NTSTATUS CdcAcmFindPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS CdcAcmPreOpen(PDEVICE_OBJECT DeviceObject);
NTSTATUS CdcAcmStripPadding(PortContext *Port, PUCHAR Data, ULONG Length, PUCHAR *OutData, PULONG OutLength,
                            ULONG Reserved);
VOID CdcSerialStateToModemStatus(PVOID DeviceObject, USHORT Index, USHORT State);
NTSTATUS GetAbstractState(PortContext *Port, USHORT Feature, PUCHAR State);
NTSTATUS SetAbstractState(PortContext *Port, USHORT Feature, PUCHAR State);
NTSTATUS EnterAbstractIdle(PortContext *Port);
NTSTATUS SetControlLineState(PortContext *Port, USHORT Value);
NTSTATUS ConfirmBytePadding(PortContext *Port, AltSettingNode *Setting);
NTSTATUS QueryBytePadding(PDEVICE_OBJECT DeviceObject);
NTSTATUS LineCodingDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                        ULONG Transferred);
NTSTATUS CdcAcmSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS CdcAcmSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS CdcAcmBreakOn(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS CdcAcmBreakOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS CdcAcmImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS CdcAcmSetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS CdcAcmSetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS CdcAcmSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
