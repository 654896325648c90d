// The CDC ACM protocol of tq58mdm's modem port: line coding, control lines,
// break and the abstract state as class requests on the communication
// interface, the modem lines from the SERIAL_STATE notification, the data
// interface's streaming setting at open, and the handset's two data-path
// options, the padded transmit framing and the padding bytes on receive.
#include "serial_internal.h"
#include "cdc_class_object.h"

// Plugs a CDC ACM modem into the shared serial driver through CdcAcmSerialProtocol, which holds
// the hooks and the IOCTL table. The start hook reads the port parameters and settles the framing
// and idle-state options that open, close and receive later rely on; pre-open then selects the
// data setting, finds its pipes and starts the receive engine. IOCTL handlers check their input,
// change the port under its lock and pass the same IRP on as a USB request, while the hooks send
// synchronous requests. Port->Lock guards the line settings, the cancel spin lock the bulk pipes,
// and NotificationLock the notification handlers.
#define CDC_CS_INTERFACE 0x24u
#define CDC_ACM_DESCRIPTOR_SUBTYPE 0x02u
#define CDC_MDLM_DESCRIPTOR_SUBTYPE 0x12u
#define CDC_MDLM_DETAIL_SUBTYPE 0x13u
#define USB_INTERFACE_DESCRIPTOR_TYPE_CODE 0x04u
// The GUID follows the length, type and subtype bytes and a two-byte version, so a complete MDLM
// descriptor has at least 5 + 16 = 21 bytes.
#define MDLM_GUID_OFFSET 5u
#define MDLM_GUID_LENGTH 16u
#define MDLM_DETAIL_MINIMUM_LENGTH 6u

#define ACM_CAPABILITY_COMM_FEATURE 0x01u
#define ACM_CAPABILITY_LINE_CODING 0x02u

#define CDC_SET_COMM_FEATURE 0x02u
#define CDC_GET_COMM_FEATURE 0x03u
#define CDC_CLEAR_COMM_FEATURE 0x04u
#define CDC_SET_LINE_CODING 0x20u
#define CDC_SET_CONTROL_LINE_STATE 0x22u
#define CDC_SEND_BREAK 0x23u
#define CDC_LINE_CODING_LENGTH 7u
// In a CDC SEND_BREAK request this value means a break without a time limit, which lasts until a
// request with value 0 ends it.
#define CDC_BREAK_ON 0xFFFFu
#define CDC_LINE_STATE_DTR 0x1u
#define CDC_LINE_STATE_RTS 0x2u
#define ABSTRACT_STATE_IDLE 0x1u
#define ABSTRACT_STATE_MULTIPLEXED 0x2u

#define VENDOR_FRAMING_PROBE 0xFEu
#define VENDOR_FRAMING_END 0xFFu
#define VENDOR_BYTE_PADDING_QUERY 0x81u
#define FRAMING_PROBE_LENGTH 4u

#define SERIAL_STATE_RX_CARRIER 0x1u
#define SERIAL_STATE_TX_CARRIER 0x2u
#define SERIAL_STATE_RING 0x8u

// These are the DTR (0x1) and RTS (0x2) bits, which the start hook carries over while it resets
// the other modem control bits.
#define MODEM_CONTROL_KEPT 0x3u
#define MODEM_CONTROL_LINES_PRESENT 0x30u
#define CLOSE_SKIPS_LINE_REQUESTS 0x1u
#define PADDING_TAIL_LENGTH 4u

static const UCHAR MdlmFramingGuid[MDLM_GUID_LENGTH] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                                        0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};
static const UCHAR FramingConfirmation[FRAMING_PROBE_LENGTH] = {0x42, 0x54, 0x53, 0x54}; // "BTST"
static const UCHAR PaddingTail[PADDING_TAIL_LENGTH] = {0xDE, 0xAD, 0xBE, 0xEF};

// The result can be NULL, so callers test it before they reach into the class object.
static CdcClassObject *ClassObjectOf(PortContext *Port)
{
    return (CdcClassObject *)Port->Device->ClassObject;
}

// Uses the capability bits held in the class object. Without the line coding bit, the line IOCTLs
// succeed without sending anything to the device.
static BOOLEAN HasLineCapability(PortContext *Port)
{
    CdcClassObject *object = ClassObjectOf(Port);
    return object != NULL && (object->AcmCapabilities & ACM_CAPABILITY_LINE_CODING) != 0;
}

static BOOLEAN HeldInLowPower(const PortContext *Port)
{
    return (Port->SelectiveSuspendHeuristics & SS_HEURISTIC_LOW_POWER) != 0;
}

// Both flags are needed: the close heuristic has no effect unless the port is also held in low
// power. Open and close both test this, so lines that close left raised are not raised again.
static BOOLEAN CloseHoldsLowPower(const PortContext *Port)
{
    return (Port->CloseProcessingHeuristics & CLOSE_HOLDS_LOW_POWER) != 0 && HeldInLowPower(Port);
}

// Takes the head of the list, whatever its alternate setting number; FirstDataSetting is the one
// that compares numbers.
static AltSettingNode *FirstSetting(const InterfaceNode *Interface)
{
    if (Interface == NULL || IsListEmpty(&Interface->AltSettings)) {
        return NULL;
    }
    return CONTAINING_RECORD(Interface->AltSettings.Flink, AltSettingNode, Link);
}

static USHORT CommunicationInterfaceNumber(PortContext *Port)
{
    CdcClassObject *object = ClassObjectOf(Port);
    AltSettingNode *setting = object != NULL && object->CommunicationInterface != NULL
                                  ? object->CommunicationInterface->CurrentSetting
                                  : NULL;
    // With no class object, communication interface or current setting, the requests are addressed
    // to interface 0.
    return setting != NULL ? setting->InterfaceDescriptor->bInterfaceNumber : 0;
}

// The next class-specific interface descriptor of an alternate setting
// after Previous (or the first one), up to the next interface descriptor or
// the end of the configuration. Each descriptor's length is checked against
// what is left of the configuration before it is read.
static PUCHAR NextClassDescriptor(AltSettingNode *Setting, PUCHAR Previous)
{
    // The two Owner steps lead from the setting to its interface and on to the configuration,
    // whose wTotalLength bounds the walk.
    PUSB_CONFIGURATION_DESCRIPTOR configuration = Setting->Owner->Owner->Descriptor;
    PUCHAR end = (PUCHAR)configuration + configuration->wTotalLength;
    PUCHAR at = Previous != NULL ? Previous : (PUCHAR)Setting->InterfaceDescriptor;
    // The starting descriptor must lie inside the configuration and have its two header bytes
    // there, since its length byte decides where the walk goes next.
    if (at < (PUCHAR)configuration || at + 2 > end || at[0] < 2) {
        return NULL;
    }
    at += at[0];
    // A length below 2 ends the walk; a length of 0 would otherwise keep it on the same descriptor
    // forever.
    while (at + 2 <= end && at[0] >= 2 && at + at[0] <= end) {
        if (at[1] == USB_INTERFACE_DESCRIPTOR_TYPE_CODE) {
            return NULL;
        }
        // Three bytes guarantee that callers can read the subtype at offset 2. A shorter class
        // descriptor is stepped over and does not end the search.
        if (at[1] == CDC_CS_INTERFACE && at[0] >= 3) {
            return at;
        }
        at += at[0];
    }
    return NULL;
}

// The returned pointer lies inside the configuration descriptor itself, so it is valid only as
// long as that is and must not be freed.
static PUCHAR FindClassDescriptor(AltSettingNode *Setting, UCHAR Subtype)
{
    for (PUCHAR at = NextClassDescriptor(Setting, NULL); at != NULL; at = NextClassDescriptor(Setting, at)) {
        if (at[2] == Subtype) {
            return at;
        }
    }
    return NULL;
}

// Reads the capability byte at offset 3 straight from the ACM descriptor, hence the minimum length
// of 4. A missing or shorter descriptor counts as no capability.
static BOOLEAN HasCommFeatureCapability(PortContext *Port)
{
    CdcClassObject *object = ClassObjectOf(Port);
    AltSettingNode *first = object != NULL ? FirstSetting(object->CommunicationInterface) : NULL;
    PUCHAR acm = first != NULL ? FindClassDescriptor(first, CDC_ACM_DESCRIPTOR_SUBTYPE) : NULL;
    return acm != NULL && acm[0] >= 4 && (acm[3] & ACM_CAPABILITY_COMM_FEATURE) != 0;
}

// ---------------------------------------------------------------------------
// Supporting routines.

NTSTATUS GetAbstractState(PortContext *Port, USHORT Feature, PUCHAR State)
{
    // Feature has no effect, because the request always names the abstract state. State must have
    // room for two bytes, the 16-bit feature value with its low byte first.
    UNREFERENCED_PARAMETER(Feature);
    if (State == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return ControlInRequestSync(Port, CDC_GET_COMM_FEATURE, COMM_FEATURE_ABSTRACT_STATE,
                                CommunicationInterfaceNumber(Port), State, 2, URB_FUNCTION_CLASS_INTERFACE);
}

NTSTATUS SetAbstractState(PortContext *Port, USHORT Feature, PUCHAR State)
{
    UNREFERENCED_PARAMETER(Feature);
    if (State == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return CommFeatureRequestSync(Port, CDC_SET_COMM_FEATURE, CommunicationInterfaceNumber(Port), State, 2);
}

// Reads the state, sets both bits and writes it back, so the other bits the device reported
// survive: 0x0000 becomes 0x0003. If the read fails, nothing is written. CdcAcmClassOpen is the
// counterpart that clears the idle bit.
NTSTATUS EnterAbstractIdle(PortContext *Port)
{
    if (ClassObjectOf(Port) == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR state[2] = {0, 0};
    NTSTATUS status = GetAbstractState(Port, COMM_FEATURE_ABSTRACT_STATE, state);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    state[0] |= ABSTRACT_STATE_IDLE | ABSTRACT_STATE_MULTIPLEXED;
    return SetAbstractState(Port, COMM_FEATURE_ABSTRACT_STATE, state);
}

// Waits for the request, so callers release Port->Lock first. The open and close hooks call it
// only after HasLineCapability has shown that a class object exists.
NTSTATUS SetControlLineState(PortContext *Port, USHORT Value)
{
    if (Port->Device->UsbRequestsRefused) {
        return STATUS_CANCELLED;
    }
    NTSTATUS status = STATUS_SUCCESS;
    PURB urb = BuildInterfaceRequestUrb(ClassObjectOf(Port), &status, CONTROL_REQUEST_TYPE_CLASS,
                                        CDC_SET_CONTROL_LINE_STATE, Value, NULL, 0);
    // The builder is given the address of status, so when there is no URB the reason is taken from
    // there.
    if (urb == NULL) {
        return status;
    }
    status = TQUSB_CallUSBD_UnStall(Port->DeviceObject, urb);
    ExFreePool(urb);
    return status;
}

// Answers two questions. The return value says whether the descriptors offer the transmit framing,
// while BytePadding is set as a side effect for the receive side. With detail[4] = 0x01, a
// detail[5] of 0x11 gives both, and 0x10 turns padding on but still returns STATUS_UNSUCCESSFUL.
// Without the expected GUID or a usable detail descriptor, BytePadding is left alone.
NTSTATUS ConfirmBytePadding(PortContext *Port, AltSettingNode *Setting)
{
    PUCHAR mdlm = FindClassDescriptor(Setting, CDC_MDLM_DESCRIPTOR_SUBTYPE);
    if (mdlm == NULL || mdlm[0] < MDLM_GUID_OFFSET + MDLM_GUID_LENGTH ||
        RtlCompareMemory(mdlm + MDLM_GUID_OFFSET, MdlmFramingGuid, MDLM_GUID_LENGTH) != MDLM_GUID_LENGTH) {
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR detail = NULL;
    // The search begins after the matching MDLM descriptor and stops at the next one, so a detail
    // descriptor belonging to another GUID is not taken.
    for (PUCHAR at = NextClassDescriptor(Setting, mdlm); at != NULL; at = NextClassDescriptor(Setting, at)) {
        if (at[2] == CDC_MDLM_DESCRIPTOR_SUBTYPE) {
            break;
        }
        if (at[2] == CDC_MDLM_DETAIL_SUBTYPE && at[0] >= 4 && at[3] == 0) {
            detail = at;
            break;
        }
    }
    // Offsets 4 and 5 are read below, which takes a descriptor of at least six bytes.
    if (detail == NULL || detail[0] < MDLM_DETAIL_MINIMUM_LENGTH) {
        return STATUS_UNSUCCESSFUL;
    }
    if ((detail[4] & 0x01) != 0 && (detail[5] & 0x10) != 0) {
        Port->BytePadding = 1;
    } else {
        // When the descriptor does not declare the padding, the driver's registry key decides: a
        // nonzero value turns it on, an unreadable one turns it off, and a stored zero leaves the
        // flag as it was.
        ULONG value = 0;
        if (!NT_SUCCESS(ReadDriverKeyDword(Port->Device->PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER,
                                           L"EnableBytePaddingFeature", &value))) {
            Port->BytePadding = 0;
        } else if (value != 0) {
            Port->BytePadding = 1;
        }
    }
    return (detail[4] & 0x01) != 0 && (detail[5] & 0x01) != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS QueryBytePadding(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    // The device is asked only if ConfirmBytePadding left the flag on. This routine can turn the
    // flag off but never on: a failed request or an answer other than 1 clears it.
    if (port->BytePadding == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR reply = 0;
    NTSTATUS status = ControlInRequestSync(port, VENDOR_BYTE_PADDING_QUERY, 1, CommunicationInterfaceNumber(port),
                                           &reply, 1, URB_FUNCTION_VENDOR_DEVICE);
    if (!NT_SUCCESS(status)) {
        port->BytePadding = 0;
        return status;
    }
    if (reply != 1) {
        port->BytePadding = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Clearing the pointer makes a second call harmless and lets CdcAcmStop tell whether there is
// framing to end.
static VOID FreeStagingBuffer(PortContext *Port)
{
    if (Port->StagingBuffer != NULL) {
        ExFreePoolWithTag(Port->StagingBuffer, SERIAL_POOL_TAG);
        Port->StagingBuffer = NULL;
    }
}

// The handset's framing: offered by its descriptors, confirmed by the probe.
static VOID DecideFraming(PDEVICE_OBJECT DeviceObject, PortContext *Port)
{
    CdcClassObject *object = ClassObjectOf(Port);
    AltSettingNode *first = object != NULL ? FirstSetting(object->CommunicationInterface) : NULL;
    // Leaving here also skips the padding decision, because ConfirmBytePadding and
    // QueryBytePadding are both reached only below.
    if (Port->FramingOn == 0 || first == NULL) {
        return;
    }
    if (!NT_SUCCESS(ConfirmBytePadding(Port, first))) {
        Port->FramingOn = 0;
    } else {
        // The buffer comes before the probe, so the device is not asked about framing that the
        // port has no memory to carry out.
        Port->StagingBuffer = (PUCHAR)AllocatePortPool(TRANSMIT_STAGING_SIZE, SERIAL_POOL_TAG);
        UCHAR answer[FRAMING_PROBE_LENGTH] = {0, 0, 0, 0};
        NTSTATUS status = Port->StagingBuffer != NULL ? ControlInRequestSync(Port, VENDOR_FRAMING_PROBE, 0, 0, answer,
                                                                             sizeof(answer), URB_FUNCTION_VENDOR_DEVICE)
                                                      : STATUS_INSUFFICIENT_RESOURCES;
        // RtlCompareMemory returns the number of matching bytes, so only a full match of 4
        // confirms the framing. After any other result the flag and the buffer are dropped
        // together.
        if (NT_SUCCESS(status) && RtlCompareMemory(answer, FramingConfirmation, sizeof(answer)) == sizeof(answer)) {
            Port->PadByte = TRANSMIT_PAD_BYTE;
        } else {
            Port->FramingOn = 0;
            FreeStagingBuffer(Port);
        }
    }
    // Runs whether or not the framing was accepted, because the descriptors can declare receive
    // padding without transmit framing. The result is ignored, as the routine records its outcome
    // in BytePadding.
    QueryBytePadding(DeviceObject);
}

// CTS is always reported as on, since the CDC SERIAL_STATE bitmap has no bit for it. A State of
// 0x3 therefore gives CTS, DCD and DSR, and a State of 0 gives CTS alone.
VOID CdcSerialStateToModemStatus(PVOID DeviceObject, USHORT Index, USHORT State)
{
    UNREFERENCED_PARAMETER(Index);
    UCHAR status = MODEM_STATUS_CTS;
    if ((State & SERIAL_STATE_RX_CARRIER) != 0) {
        status |= MODEM_STATUS_DCD;
    }
    if ((State & SERIAL_STATE_TX_CARRIER) != 0) {
        status |= MODEM_STATUS_DSR;
    }
    if ((State & SERIAL_STATE_RING) != 0) {
        status |= MODEM_STATUS_RI;
    }
    UpdateModemStatus((PDEVICE_OBJECT)DeviceObject, 0, status);
}

// The entries are matched to the structure by position, so a handler added here must replace the
// NULL in its own slot and not shift the others.
static const CdcNotificationHandlers CdcAcmNotificationHandlers = {
    CDC_HANDLERS_BEGIN_WORD,
    EmptyHook,
    EmptyHook,
    NULL,
    NULL,
    CdcSerialStateToModemStatus,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    CDC_HANDLERS_END_WORD,
};

// ---------------------------------------------------------------------------
// Hooks.

NTSTATUS CdcAcmStart(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    CdcClassObject *object = ClassObjectOf(port);
    // A restart from low power keeps the options and line state settled earlier and sends no setup
    // requests; only the notification part below runs again. CdcAcmStop makes the same test, so
    // framing left on there is still in force here.
    if (!HeldInLowPower(port)) {
        // The parameter is a disable switch, so 0 turns the framing on. This must come before
        // DecideFraming, which can only take the flag back.
        port->FramingOn = PortParameter(port, PortParamDisableCR1010) == 0;
        DecideFraming(DeviceObject, port);

        EnablePortIdentity(port);
        port->AtFilterOn = PortParameter(port, PortParamEnableAtCmdFilter);
        port->AtResponseTimeout = PortParameter(port, PortParamAtCmdTimeOutInMs);
        port->LocalBreak = PortParameter(port, PortParamEnableCR1147);
        KIRQL irql;
        KeAcquireSpinLock(&port->Lock, &irql);
        // Keeps DTR and RTS and shows the CTS (0x10) and DSR (0x20) inputs as present until a
        // notification says otherwise: 0x01 becomes 0x31.
        port->ModemControl = (port->ModemControl & MODEM_CONTROL_KEPT) | MODEM_CONTROL_LINES_PRESENT;
        port->ModemStatus = port->ModemControl;
        KeReleaseSpinLock(&port->Lock, irql);

        port->AbstractStateHandling = PortParameter(port, PortParamEnableSetClearFeatureIdle);
        // The parameter only asks for idle handling; it is dropped when the device does not
        // declare the comm feature requests it needs.
        if (port->AbstractStateHandling != 0 && !HasCommFeatureCapability(port)) {
            port->AbstractStateHandling = 0;
        }
        if (port->AbstractStateHandling != 0) {
            if (object != NULL) {
                // The clear request puts the feature back to its default before EnterAbstractIdle
                // reads it and adds its bits. Failures of either are ignored, so they do not stop
                // the device from starting.
                CommFeatureRequestSync(port, CDC_CLEAR_COMM_FEATURE, CommunicationInterfaceNumber(port), NULL, 0);
            }
            EnterAbstractIdle(port);
        }
    }
    if (object != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&object->NotificationLock, &irql);
        // The handler table goes in before notification processing starts, so that the first
        // notification already finds it.
        object->Handlers = &CdcAcmNotificationHandlers;
        KeReleaseSpinLock(&object->NotificationLock, irql);
        // With the control at 0, notifications run from start to stop; otherwise the open and
        // close hooks start and stop them.
        if (port->OpenCloseNotificationControl == 0) {
            StartNotificationProcessing(object);
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CdcAcmStop(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    // Under low power nothing is sent and both the flag and the buffer stay, because the next
    // start will skip the probe that would create them again.
    if (!HeldInLowPower(port) && port->FramingOn != 0 && port->StagingBuffer != NULL) {
        UCHAR answer[FRAMING_PROBE_LENGTH];
        ControlInRequestSync(port, VENDOR_FRAMING_END, 0, 0, answer, sizeof(answer), URB_FUNCTION_VENDOR_DEVICE);
        port->FramingOn = 0;
        FreeStagingBuffer(port);
    }
    CdcClassObject *object = ClassObjectOf(port);
    if (port->OpenCloseNotificationControl == 0 && object != NULL) {
        TQCDC_StopNotificationProcessingExGen(object);
    }
    return STATUS_SUCCESS;
}

// Translates the port's modem control into the value of SET_CONTROL_LINE_STATE, ignoring the input
// bits: 0x33 gives 3 and 0x31 gives 1.
static USHORT LineStateOf(ULONG ModemControl)
{
    return (USHORT)(((ModemControl & SERIAL_DTR_STATE) != 0 ? CDC_LINE_STATE_DTR : 0) |
                    ((ModemControl & SERIAL_RTS_STATE) != 0 ? CDC_LINE_STATE_RTS : 0));
}

NTSTATUS CdcAcmClassOpen(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    PortContext *port = GetPortContext(DeviceObject);
    CdcClassObject *object = ClassObjectOf(port);
    if (port->OpenCloseNotificationControl != 0) {
        NTSTATUS status = object != NULL ? StartNotificationProcessing(object) : STATUS_UNSUCCESSFUL;
        // From here on, a failed step ends the hook early but still returns success, so the
        // application's open does not fail because of it.
        if (!NT_SUCCESS(status)) {
            return STATUS_SUCCESS;
        }
    }
    if (port->AbstractStateHandling != 0 && !HeldInLowPower(port)) {
        if (object == NULL) {
            return STATUS_SUCCESS;
        }
        UCHAR state[2] = {0, 0};
        if (!NT_SUCCESS(GetAbstractState(port, COMM_FEATURE_ABSTRACT_STATE, state))) {
            return STATUS_SUCCESS;
        }
        // Takes the port out of idle and keeps the remaining bits: 0x03, as EnterAbstractIdle
        // leaves it, becomes 0x02.
        state[0] = (UCHAR)((state[0] & ~ABSTRACT_STATE_IDLE) | ABSTRACT_STATE_MULTIPLEXED);
        if (!NT_SUCCESS(SetAbstractState(port, COMM_FEATURE_ABSTRACT_STATE, state))) {
            return STATUS_SUCCESS;
        }
    }
    // The first open counts its handle only after this hook: the lines are
    // raised here when the port is reopened after a power transition, and
    // at the first open by the application's own SET_DTR and SET_RTS.
    if (port->Opens == 0 || CloseHoldsLowPower(port)) {
        return STATUS_SUCCESS;
    }
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    // Only DTR is raised; RTS goes out as it is stored. The value is computed under the lock and
    // sent after its release, because a synchronous request cannot wait at the raised IRQL of a
    // spin lock.
    port->ModemControl |= SERIAL_DTR_STATE;
    USHORT value = LineStateOf(port->ModemControl);
    KeReleaseSpinLock(&port->Lock, irql);
    if (HasLineCapability(port)) {
        SetControlLineState(port, value);
    }
    return STATUS_SUCCESS;
}

static InterfaceNode *DataInterfaceOf(CdcClassObject *Object)
{
    if (Object == NULL) {
        return NULL;
    }
    // A function without subordinate interfaces has its data endpoints looked up on the
    // communication interface itself.
    return Object->SubordinateCount != 0 ? Object->Subordinates[0] : Object->CommunicationInterface;
}

NTSTATUS CdcAcmClassClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    PortContext *port = GetPortContext(DeviceObject);
    CdcClassObject *object = ClassObjectOf(port);
    InterfaceNode *data = DataInterfaceOf(object);
    BOOLEAN held = CloseHoldsLowPower(port);
    // When close holds low power, the lines stay as they are and the data interface keeps its
    // setting; only the notification step at the end still applies.
    if (!held) {
        KIRQL irql;
        KeAcquireSpinLock(&port->Lock, &irql);
        port->ModemControl &= ~(SERIAL_DTR_STATE | SERIAL_RTS_STATE);
        KeReleaseSpinLock(&port->Lock, irql);
        // This heuristic suppresses the requests only. The stored DTR and RTS bits are already
        // cleared, so the port counts them as down either way.
        if ((port->CloseProcessingHeuristics & CLOSE_SKIPS_LINE_REQUESTS) == 0) {
            if (HasLineCapability(port)) {
                SetControlLineState(port, 0);
            }
            if (port->AbstractStateHandling != 0) {
                EnterAbstractIdle(port);
            }
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!held && data != NULL) {
        // Setting 0 is selected after the line and idle requests, and the next CdcAcmPreOpen
        // selects the data setting again. The result of this call is the only one the hook
        // returns.
        status = SelectInterfaceSetting(DeviceObject, data->InterfaceNumber, 0);
    }
    if (port->OpenCloseNotificationControl != 0 && object != NULL) {
        TQCDC_StopNotificationProcessingExGen(object);
    }
    return status;
}

NTSTATUS CdcAcmFindPipes(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    if (context == NULL || port == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PipeReport report;
    NTSTATUS status = QueryBoundPipes(context, &report);
    if (status == STATUS_NO_SUCH_DEVICE || report.InterfaceInformation == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // A single data pipe is refused: the port needs both directions or neither.
    if ((report.InPipe == NULL) != (report.OutPipe == NULL)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // A function without data pipes keeps only its interface number.
    KIRQL cancelIrql;
    // The pipe pointers change under the cancel spin lock because CdcAcmImmediateChar reads the
    // bulk-OUT pipe under the same lock.
    IoAcquireCancelSpinLock(&cancelIrql);
    port->InterfaceNumber = report.InterfaceInformation->InterfaceNumber;
    if (report.InPipe != NULL) {
        port->BulkInPipe = report.InPipe;
        port->BulkOutPipe = report.OutPipe;
    }
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_SUCCESS;
}

static BOOLEAN CarriesData(AltSettingNode *Setting)
{
    for (PLIST_ENTRY entry = Setting->Pipes.Flink; entry != &Setting->Pipes; entry = entry->Flink) {
        PipeNode *pipe = CONTAINING_RECORD(entry, PipeNode, Link);
        // The low two bits hold the transfer type, where 2 is bulk and 1 isochronous. Masking
        // drops the synchronisation bits, so 0x0D still counts as isochronous, and a setting with
        // only an interrupt endpoint carries no data.
        UCHAR type = pipe->EndpointDescriptor->bmAttributes & 3;
        if (type == 2 || type == 1) {
            return TRUE;
        }
    }
    return FALSE;
}

// Picks the lowest-numbered setting that has data endpoints, whatever the list order. If setting 0
// has no endpoints and settings 1 and 2 have bulk pipes, setting 1 is chosen; if none qualifies,
// the result is NULL.
static AltSettingNode *FirstDataSetting(InterfaceNode *Interface)
{
    AltSettingNode *best = NULL;
    for (PLIST_ENTRY entry = Interface->AltSettings.Flink; entry != &Interface->AltSettings; entry = entry->Flink) {
        AltSettingNode *setting = CONTAINING_RECORD(entry, AltSettingNode, Link);
        if (CarriesData(setting) && (best == NULL || setting->AlternateSetting < best->AlternateSetting)) {
            best = setting;
        }
    }
    return best;
}

NTSTATUS CdcAcmPreOpen(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    CdcClassObject *object = ClassObjectOf(port);
    InterfaceNode *data = DataInterfaceOf(object);
    AltSettingNode *setting = data != NULL ? FirstDataSetting(data) : NULL;
    if (setting == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // No NULL test is needed here, because a setting can only have been found through a class
    // object.
    if (object->SubordinateCount > 1) {
        port->ReceivePipeResetPending = 0;
    }
    NTSTATUS status = SelectInterfaceSetting(DeviceObject, data->InterfaceNumber, setting->AlternateSetting);
    // The pipes are looked up after the selection, since selecting an interface setting gives its
    // pipes new handles.
    if (NT_SUCCESS(status)) {
        status = CdcAcmFindPipes(DeviceObject);
    }
    // The receive engine's open gives the packet buffer and, on a resume
    // while open, clears the pending pipe reset.
    if (NT_SUCCESS(status) && port->BulkInPipe != NULL) {
        status = OpenReceive(DeviceObject);
    }
    // On failure the packet buffer is released, unless a receive is still in flight, as that
    // transfer may still write into it.
    if (!NT_SUCCESS(status) && port->PacketBuffer != NULL && !port->ReceiveInFlight) {
        ExFreePoolWithTag(port->PacketBuffer, SERIAL_POOL_TAG);
        port->PacketBuffer = NULL;
    }
    return status;
}

NTSTATUS CdcAcmStripPadding(PortContext *Port, PUCHAR Data, ULONG Length, PUCHAR *OutData, PULONG OutLength,
                            ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    *OutData = Data;
    *OutLength = Length;
    PUSBD_PIPE_INFORMATION pipe = Port->BulkInPipe;
    // The length test keeps the comparison of the last four bytes inside the data, and the packet
    // size test prevents a division by zero.
    if (Port->BytePadding == 0 || pipe == NULL || pipe->PipeType != UsbdPipeTypeBulk || Length < 5 ||
        pipe->MaximumPacketSize == 0) {
        return STATUS_SUCCESS;
    }
    // Padding is recognised only where the transfer ends 5 or 6 bytes past a packet boundary and
    // the last four bytes equal PaddingTail. With 512-byte packets, 517 bytes shrink to 513 and
    // 518 to 514, while 516 stay as they are. Nothing is copied; only the reported length changes.
    ULONG tail = Length % pipe->MaximumPacketSize;
    if ((tail == 5 || tail == 6) && RtlCompareMemory(Data + Length - PADDING_TAIL_LENGTH, PaddingTail,
                                                     PADDING_TAIL_LENGTH) == PADDING_TAIL_LENGTH) {
        *OutLength = Length - PADDING_TAIL_LENGTH;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// IOCTL handlers.

static PVOID InputOf(PIRP Irp)
{
    // A buffered IOCTL uses this one buffer for both input and output. Handlers check
    // InputLengthOf before they read from it.
    return Irp->AssociatedIrp.SystemBuffer;
}

NTSTATUS LineCodingDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                        ULONG Transferred)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Urb);
    UNREFERENCED_PARAMETER(Request);
    UNREFERENCED_PARAMETER(Transferred);
    // This is the line coding allocated by SendLineCoding. It is freed here because the transfer
    // needs it until the request completes.
    if (Buffer != NULL) {
        ExFreePoolWithTag(Buffer, SERIAL_POOL_TAG);
    }
    return STATUS_SUCCESS;
}

// Lays out the seven bytes of the CDC line coding with the rate low byte first: 115200
// (0x0001C200) gives 00 C2 01 00. Stop bits and parity need no conversion, since Windows and CDC
// number them alike. The caller holds Port->Lock, so the settings belong together.
static VOID FillLineCoding(PUCHAR Coding, const PortContext *Port)
{
    ULONG rate = Port->BaudRate;
    Coding[0] = (UCHAR)rate;
    Coding[1] = (UCHAR)(rate >> 8);
    Coding[2] = (UCHAR)(rate >> 16);
    Coding[3] = (UCHAR)(rate >> 24);
    Coding[4] = Port->StopBits;
    Coding[5] = Port->Parity;
    Coding[6] = Port->WordLength;
}

// Stores the new rate or line control in the port and sends the line coding
// they make with the port's other settings.
static NTSTATUS SendLineCoding(PortContext *Port, PIRP Irp, PUCHAR CompleteNow, const ULONG *Rate,
                               const SERIAL_LINE_CONTROL *Control)
{
    // Allocating first means that a shortage of memory leaves the port's settings unchanged.
    PUCHAR coding = (PUCHAR)AllocatePortPool(CDC_LINE_CODING_LENGTH, SERIAL_POOL_TAG);
    if (coding == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    if (Rate != NULL) {
        Port->BaudRate = *Rate;
    }
    if (Control != NULL) {
        Port->Parity = Control->Parity;
        Port->StopBits = Control->StopBits;
        Port->WordLength = Control->WordLength;
        // The mask keeps the data bits of a character: 7 bits give 0x7F and 5 give 0x1F. With 8
        // bits, or when masking is suppressed, all bits pass.
        Port->DataMask = PortParameter(Port, PortParamSuppressDataMasking) != 0 || Control->WordLength >= 8
                             ? 0xFF
                             : (UCHAR)((1u << Control->WordLength) - 1);
    }
    FillLineCoding(coding, Port);
    KeReleaseSpinLock(&Port->Lock, irql);
    *CompleteNow = 0;
    // The request takes over the IRP, which is why CompleteNow was cleared, and LineCodingDone
    // takes over the buffer.
    return SendClassRequest(Port, Irp, CDC_SET_LINE_CODING, 0, coding, CDC_LINE_CODING_LENGTH, LineCodingDone);
}

NTSTATUS CdcAcmSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (InputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG rate = *(PULONG)InputOf(Irp);
    if (rate == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without the capability the IOCTL succeeds, but the new rate is not stored in the port
    // either.
    if (!HasLineCapability(port)) {
        return STATUS_SUCCESS;
    }
    return SendLineCoding(port, Irp, CompleteNow, &rate, NULL);
}

NTSTATUS CdcAcmSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (InputLengthOf(Irp) < sizeof(SERIAL_LINE_CONTROL)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    SERIAL_LINE_CONTROL control = *(PSERIAL_LINE_CONTROL)InputOf(Irp);
    UCHAR commprop[SERIAL_COMMPROP_LENGTH];
    PSERIAL_COMMPROP properties = (PSERIAL_COMMPROP)commprop;
    RtlZeroMemory(commprop, sizeof(commprop));
    GetDefaultProperties(port, properties);
    // Each value is turned into its property flag and refused if the port does not list it as
    // settable. Parity and stop bits are tested against the same field because the serial
    // interface keeps both sets of flags there. This happens before anything is stored.
    if ((WordLengthToFlag(control.WordLength) & properties->SettableData) == 0 ||
        (ParityToFlag(control.Parity) & properties->SettableStopParity) == 0 ||
        (StopBitsToFlag(control.StopBits) & properties->SettableStopParity) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!HasLineCapability(port)) {
        return STATUS_SUCCESS;
    }
    return SendLineCoding(port, Irp, CompleteNow, NULL, &control);
}

static NTSTATUS SendLineState(PortContext *Port, PIRP Irp, USHORT Value, PUCHAR CompleteNow)
{
    // The caller has already updated the stored modem control, so without the capability the
    // change remains local and CompleteNow is left as it was.
    if (!HasLineCapability(Port)) {
        return STATUS_SUCCESS;
    }
    *CompleteNow = 0;
    return SendClassRequest(Port, Irp, CDC_SET_CONTROL_LINE_STATE, Value, NULL, 0, IgnoreControlRequestFailure);
}

static BOOLEAN DtrUnderHandshake(const PortContext *Port)
{
    return (Port->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
}

static BOOLEAN RtsUnderHandshake(const PortContext *Port)
{
    // The RTS mode is a two-bit field, so it is compared as a whole: transmit toggle (0xC0)
    // contains the handshake bit (0x80) and the manual control bit (0x40).
    ULONG flow = Port->Handflow.FlowReplace & SERIAL_RTS_MASK;
    return flow == SERIAL_RTS_HANDSHAKE || flow == SERIAL_TRANSMIT_TOGGLE;
}

// Sets or clears one control line in the modem control and sends both
// lines; a line the handshake drives is refused.
static NTSTATUS SetControlLine(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow, ULONG Line, BOOLEAN On,
                               BOOLEAN (*Refused)(const PortContext *Port))
{
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    // The test and the change share one hold of the lock, so the handshake mode and the line bits
    // are seen in a consistent state.
    if (Refused(port)) {
        KeReleaseSpinLock(&port->Lock, irql);
        Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    if (On) {
        port->ModemControl |= Line;
    } else {
        port->ModemControl &= ~Line;
    }
    // The request always carries both lines, so the untouched one must be included: setting RTS
    // while DTR is up sends 3, since 2 would drop DTR.
    USHORT value = LineStateOf(port->ModemControl);
    KeReleaseSpinLock(&port->Lock, irql);
    return SendLineState(port, Irp, value, CompleteNow);
}

// Serves both the set and the clear IOCTL; any code other than the set one clears the line.
NTSTATUS CdcAcmSetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SetControlLine(DeviceObject, Irp, CompleteNow, SERIAL_DTR_STATE, IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_DTR,
                          DtrUnderHandshake);
}

NTSTATUS CdcAcmSetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SetControlLine(DeviceObject, Irp, CompleteNow, SERIAL_RTS_STATE, IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_RTS,
                          RtsUnderHandshake);
}

NTSTATUS CdcAcmSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    // The value is remembered because SerialSetHandflow may change the lines, and the comparison
    // below shows whether the device has to be told.
    ULONG before = port->ModemControl;
    KeReleaseSpinLock(&port->Lock, irql);
    NTSTATUS status = SerialSetHandflow(DeviceObject, Irp, CompleteNow);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KeAcquireSpinLock(&port->Lock, &irql);
    ULONG after = port->ModemControl;
    KeReleaseSpinLock(&port->Lock, irql);
    // The first successful call sends the line state even if nothing changed; later ones send it
    // only when the modem control differs.
    if (after == before && port->HandflowLineStateSent) {
        return status;
    }
    port->HandflowLineStateSent = 1;
    if (!HasLineCapability(port)) {
        return status;
    }
    return SendLineState(port, Irp, LineStateOf(after), CompleteNow);
}

static NTSTATUS SendBreak(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow, USHORT Value)
{
    PortContext *port = GetPortContext(DeviceObject);
    // LocalBreak is read from the port parameters at start. When set, the shared handler deals
    // with the break and no SEND_BREAK request is sent.
    if (port->LocalBreak != 0) {
        return SerialSetBreak(DeviceObject, Irp, CompleteNow);
    }
    *CompleteNow = 0;
    return SendClassRequest(port, Irp, CDC_SEND_BREAK, Value, NULL, 0, NULL);
}

NTSTATUS CdcAcmBreakOn(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SendBreak(DeviceObject, Irp, CompleteNow, CDC_BREAK_ON);
}

NTSTATUS CdcAcmBreakOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SendBreak(DeviceObject, Irp, CompleteNow, 0);
}

NTSTATUS CdcAcmImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (InputLengthOf(Irp) < 1) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PURB urb = (PURB)AllocatePortPool(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), SERIAL_POOL_TAG);
    // The character gets its own pool buffer because the transfer can outlast this call, so a
    // stack variable would not do.
    PUCHAR character = (PUCHAR)AllocatePortPool(1, SERIAL_POOL_TAG);
    if (urb == NULL || character == NULL) {
        if (urb != NULL) {
            ExFreePoolWithTag(urb, SERIAL_POOL_TAG);
        }
        if (character != NULL) {
            ExFreePoolWithTag(character, SERIAL_POOL_TAG);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *character = *(PUCHAR)InputOf(Irp);
    // The bulk-OUT pipe goes at close and power-down: its handle is taken
    // under the lock that guards it, and a port without one sends nothing.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    USBD_PIPE_HANDLE handle = port->BulkOutPipe != NULL ? port->BulkOutPipe->PipeHandle : NULL;
    IoReleaseCancelSpinLock(cancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    // Only one immediate character can be pending. Testing and claiming the slot under one hold of
    // the lock keeps two callers from both taking it.
    BOOLEAN busy = port->PendingImmediateIrp != NULL;
    if (!busy && handle != NULL) {
        port->PendingImmediateIrp = Irp;
        port->PendingImmediateUrb = urb;
    }
    KeReleaseSpinLock(&port->Lock, irql);
    // Nothing has been sent yet, so both allocations are still owned here. A busy slot is reported
    // ahead of a missing pipe.
    if (busy || handle == NULL) {
        ExFreePoolWithTag(urb, SERIAL_POOL_TAG);
        ExFreePoolWithTag(character, SERIAL_POOL_TAG);
        Irp->IoStatus.Information = 0;
        return busy ? STATUS_INVALID_PARAMETER : STATUS_CANCELLED;
    }
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbBulkOrInterruptTransfer.PipeHandle = handle;
    urb->UrbBulkOrInterruptTransfer.TransferFlags = 0;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = character;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 1;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The three TRUE values make the routine run on success, error and cancellation alike, so it
    // is called however the transfer ends.
    IoSetCompletionRoutine(Irp, ImmediateCharComplete, port, TRUE, TRUE, TRUE);
    InterlockedIncrement((volatile LONG *)&port->Statistics.TransmittedCount);
    // Once passed down, the IRP may already be complete, so it is not touched again after this
    // call.
    NTSTATUS status = IoCallDriver(port->Device->LowerDeviceObject, Irp);
    *CompleteNow = 0;
    return status;
}

// Indexed by function code - 1: the shared table with the CDC ACM handlers
// in their places.
SerialIoctlHandler CdcAcmIoctlTable[SERIAL_IOCTL_COUNT] = {
    CdcAcmSetBaudRate,
    SerialSetQueueSize,
    CdcAcmSetLineControl,
    CdcAcmBreakOn,
    CdcAcmBreakOff,
    CdcAcmImmediateChar,
    SerialSetTimeouts,
    SerialGetTimeouts,
    CdcAcmSetDtr,
    CdcAcmSetDtr,
    NullHook,
    CdcAcmSetRts,
    CdcAcmSetRts,
    SerialSetXonXoff,
    SerialSetXonXoff,
    SerialGetWaitMask,
    SerialSetWaitMask,
    SerialWaitOnMask,
    SerialPurge,
    SerialGetBaudRate,
    SerialGetLineControl,
    SerialGetChars,
    SerialSetChars,
    SerialGetHandflow,
    CdcAcmSetHandflow,
    SerialGetModemStatus,
    SerialGetCommStatus,
    SerialXoffCounter,
    SerialGetProperties,
    SerialGetDtrRts,
    SerialLsrMstInsert,
    SerialConfigSize,
    SerialCommConfig,
    SerialCommConfig,
    SerialGetStats,
    SerialClearStats,
};

// The driver reaches this protocol through these slots, which are filled by position. Entries cast
// to PVOID lose the compiler's type check, so their signatures must be matched by hand.
// CdcAcmFindPipes has its own slot but is also called by CdcAcmPreOpen, so it must work from
// either path.
const SerialProtocol CdcAcmSerialProtocol = {
    SERIAL_PROTOCOL_BEGIN_WORD,
    CdcAcmIoctlTable,
    SERIAL_IOCTL_COUNT,
    NULL,
    CdcAcmStart,
    CdcAcmStop,
    CdcAcmClassOpen,
    CdcAcmClassClose,
    NULL,
    CdcAcmStripPadding,
    (PVOID)(SerialDeviceRoutine)NullHook,
    NULL,
    NULL,
    CdcAcmFindPipes,
    CdcAcmPreOpen,
    StartReceive,
    HasReceiveRoom,
    RestartReceive,
    TQMODEM_KillRxIrp,
    (PVOID)TQMODEM_SendAtCmd,
    SERIAL_PROTOCOL_END_WORD,
};
