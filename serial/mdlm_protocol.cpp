// The MDLM serial protocol of tq58hsp and tq58diag: one CDC MDLM function of
// the handset, picked by the GUID in its MDLM descriptor, is a raw byte pipe
// over its bulk pipes. Line settings stay in the port, the modem lines are
// fixed at start and an immediate character is a one-byte bulk transfer.
#include "mdlm_protocol.h"
#include "serial_internal.h"

#define CS_INTERFACE_DESCRIPTOR_TYPE 0x24
#define CDC_SUBCLASS_MDLM 0x0A
#define MDLM_SUBTYPE 0x12
// bGUID starts at byte 5.
#define MDLM_GUID_OFFSET 5u
#define MDLM_DESCRIPTOR_MINIMUM_LENGTH (MDLM_GUID_OFFSET + MDLM_GUID_LENGTH)

#define MDLM_SETTABLE_BAUD 0x1007FFFFu
#define MDLM_SETTABLE_STOP_PARITY 0x1F07u
// CTS and DSR are on for as long as the port is started.
#define MDLM_FIXED_LINES (MODEM_STATUS_CTS | MODEM_STATUS_DSR)

const InterfaceClassOps MdlmInterfaceClass = {
    INTERFACE_CLASS_OPS_BEGIN_WORD,
    USB_DEVICE_CLASS_COMMUNICATIONS,
    CDC_SUBCLASS_MDLM,
    -1,
    {RejectClassOperation, MdlmCreateClassObject, NullHook, MdlmDestroyClassObject, MdlmFindDataPipes},
    {NULL, NULL, NULL, NULL, NULL},
    INTERFACE_CLASS_OPS_END_WORD,
};

const MdlmCommProperties MdlmProperties = {
    100,
    2,
    SERIAL_SP_SERIALCOMM,
    0,
    4096,
    4096,
    SERIAL_BAUD_USER,
    SERIAL_SP_RS232,
    0x000000FF,
    0x0000007F,
    MDLM_SETTABLE_BAUD,
    0x000F, // 5 to 8 data bits
    MDLM_SETTABLE_STOP_PARITY,
    4096,
    4096,
    0,
    0,
    {L'V', L'O', L'R', L'T', L'D', L'I', L'A', L'G', L' ', L'S',
     L'e', L'r', L'i', L'a', L'l', L' ', L'V', L'1', L'.', L'0'},
};

static CdcClassObject *MdlmObjectOf(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    return context != NULL ? (CdcClassObject *)context->ClassObject : NULL;
}

// The interface that carries the data: the Union's first subordinate, or the
// MDLM interface itself when the Union names none.
static InterfaceNode *MdlmDataInterface(const CdcClassObject *Object)
{
    if (Object == NULL) {
        return NULL;
    }
    return Object->SubordinateCount != 0 ? Object->Subordinates[0] : Object->CommunicationInterface;
}

NTSTATUS MdlmCreateClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject)
{
    if (Setting == NULL || Setting->InterfaceDescriptor == NULL || ClassObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *ClassObject = NULL;
    if (Setting->InterfaceDescriptor->bInterfaceSubClass != CDC_SUBCLASS_MDLM) {
        return STATUS_UNSUCCESSFUL;
    }
    // A descriptor too short to hold bGUID carries no GUID.
    const UCHAR *mdlm = (const UCHAR *)FindFunctionalDescriptor(Setting, CS_INTERFACE_DESCRIPTOR_TYPE, MDLM_SUBTYPE);
    if (mdlm == NULL || mdlm[0] < MDLM_DESCRIPTOR_MINIMUM_LENGTH ||
        RtlCompareMemory(mdlm + MDLM_GUID_OFFSET, MdlmFunctionGuid, MDLM_GUID_LENGTH) != MDLM_GUID_LENGTH) {
        return STATUS_UNSUCCESSFUL;
    }
    CdcClassObject *object = (CdcClassObject *)AllocatePortPool(CDC_CLASS_OBJECT_SHORT_SIZE, SERIAL_POOL_TAG);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = ParseCdcFunction(DeviceObject, Setting, object, 0);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(object, SERIAL_POOL_TAG);
        return status;
    }
    *ClassObject = object;
    return STATUS_SUCCESS;
}

NTSTATUS MdlmDestroyClassObject(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (context->ClassObject != NULL) {
        ExFreePoolWithTag(context->ClassObject, SERIAL_POOL_TAG);
        context->ClassObject = NULL;
    }
    return STATUS_SUCCESS;
}

// The pipes of the interface that MdlmSelectDataAlternate puts in its bulk
// setting, so that a function whose MDLM interface has no endpoints of its
// own still finds its data pipes.
NTSTATUS MdlmFindDataPipes(PDEVICE_OBJECT DeviceObject, PipeReport *Report)
{
    if (Report == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    StartPipeReport(Report);
    CdcClassObject *object = MdlmObjectOf(DeviceObject);
    if (object == NULL || object->CommunicationInterface == NULL) {
        return STATUS_SUCCESS;
    }
    InterfaceNode *data = MdlmDataInterface(object);
    if (data != NULL) {
        ReportInterfacePipes(data->CurrentSetting, Report);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MdlmStart(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (port == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    port->Identity.Enabled = PortParameter(port, PortParamEnableCR1146);
    if (port->Identity.Enabled != 0) {
        KeAcquireSpinLock(&port->Lock, &irql);
        port->Identity.Name = PortIdentityName;
        port->Identity.NameLength = PORT_IDENTITY_NAME_LENGTH;
        port->Identity.WaitPending = 0;
        KeReleaseSpinLock(&port->Lock, irql);
    }
    KeAcquireSpinLock(&port->Lock, &irql);
    ULONG lines = (port->ModemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE)) | MDLM_FIXED_LINES;
    port->ModemControl = lines;
    port->ModemStatus = lines;
    KeReleaseSpinLock(&port->Lock, irql);
    port->ProtocolData = NULL;
    return STATUS_SUCCESS;
}

// Pipe discovery at start and at the return to D0. A data interface whose
// current setting has no endpoints (the idle setting 0 of a function whose
// pipes live on another setting) binds its pipes at the open, once
// MdlmSelectDataAlternate has chosen the bulk setting; until then the port
// has none.
NTSTATUS MdlmDiscoverPipes(PDEVICE_OBJECT DeviceObject)
{
    InterfaceNode *data = MdlmDataInterface(MdlmObjectOf(DeviceObject));
    if (data != NULL && data->CurrentSetting != NULL && data->CurrentSetting->NumberOfEndpoints == 0) {
        return STATUS_SUCCESS;
    }
    return BindDataPipes(DeviceObject);
}

static BOOLEAN IsDataEndpoint(const PipeNode *Pipe)
{
    UCHAR type = Pipe->EndpointDescriptor->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    return type == USB_ENDPOINT_TYPE_BULK || type == USB_ENDPOINT_TYPE_ISOCHRONOUS;
}

NTSTATUS MdlmSelectDataAlternate(PDEVICE_OBJECT DeviceObject)
{
    CdcClassObject *object = MdlmObjectOf(DeviceObject);
    InterfaceNode *data = MdlmDataInterface(object);
    PortContext *port = GetPortContext(DeviceObject);
    if (data == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    AltSettingNode *chosen = NULL;
    for (PLIST_ENTRY entry = data->AltSettings.Flink; chosen == NULL && entry != &data->AltSettings;
         entry = entry->Flink) {
        AltSettingNode *setting = CONTAINING_RECORD(entry, AltSettingNode, Link);
        for (PLIST_ENTRY pipeEntry = setting->Pipes.Flink; pipeEntry != &setting->Pipes; pipeEntry = pipeEntry->Flink) {
            if (IsDataEndpoint(CONTAINING_RECORD(pipeEntry, PipeNode, Link))) {
                chosen = setting;
                break;
            }
        }
    }
    if (chosen == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (object->SubordinateCount > 1) {
        port->ReceivePipeResetPending = 0;
    }
    return SelectInterfaceSetting(DeviceObject, data->InterfaceNumber, chosen->AlternateSetting);
}

static VOID FreePacketBuffer(PortContext *Port)
{
    if (Port->PacketBuffer != NULL) {
        ExFreePoolWithTag(Port->PacketBuffer, SERIAL_POOL_TAG);
        Port->PacketBuffer = NULL;
    }
}

NTSTATUS MdlmPreOpen(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    if (port == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = MdlmSelectDataAlternate(DeviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = BindDataPipes(DeviceObject);
    if (!NT_SUCCESS(status) || port->BulkInPipe == NULL || port->BulkOutPipe == NULL) {
        status = BindDataPipes(DeviceObject);
    }
    if (!NT_SUCCESS(status)) {
        FreePacketBuffer(port);
        return status;
    }
    ULONG size = port->BulkInPipe->MaximumPacketSize;
    if (size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (port->PacketBuffer != NULL && port->PacketBufferSize != size) {
        FreePacketBuffer(port);
    }
    if (port->PacketBuffer == NULL) {
        port->PacketBuffer = (PUCHAR)AllocatePortPool(size, SERIAL_POOL_TAG);
        if (port->PacketBuffer == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        port->PacketBufferSize = size;
    }
    return STATUS_SUCCESS;
}

NTSTATUS MdlmClassClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    InterfaceNode *data = MdlmDataInterface(MdlmObjectOf(DeviceObject));
    if (data == NULL) {
        return STATUS_SUCCESS;
    }
    return SelectInterfaceSetting(DeviceObject, data->InterfaceNumber, 0);
}

// The shared handler's rules are this protocol's: 5 to 8 data bits, the five
// parities and the three stop-bit settings, stored in the port only.
NTSTATUS MdlmSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SerialSetLineControl(DeviceObject, Irp, CompleteNow);
}

NTSTATUS MdlmSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_BAUD_RATE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG rate = ((PSERIAL_BAUD_RATE)Irp->AssociatedIrp.SystemBuffer)->BaudRate;
    NTSTATUS status = CheckBaudAgainstMask(NULL, rate, 0, MDLM_SETTABLE_BAUD);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    port->BaudRate = rate;
    KeReleaseSpinLock(&port->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS MdlmGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < SERIAL_COMMPROP_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    Irp->IoStatus.Information = CopyIntoBuffer(Irp->AssociatedIrp.SystemBuffer, SERIAL_COMMPROP_LENGTH, 0,
                                               &MdlmProperties, SERIAL_COMMPROP_LENGTH);
    return STATUS_SUCCESS;
}

// The modem status register: the lines fixed at start, with the delta bits
// of a change since the last read, as the shared handler answers from the
// status word. (The modem control word's low bits are DTR and RTS, which
// would read as delta bits.)
NTSTATUS MdlmGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SerialGetModemStatus(DeviceObject, Irp, CompleteNow);
}

static VOID FreeImmediateTransfer(PURB Urb, PUCHAR Buffer)
{
    if (Buffer != NULL) {
        ExFreePoolWithTag(Buffer, SERIAL_POOL_TAG);
    }
    if (Urb != NULL) {
        ExFreePoolWithTag(Urb, SERIAL_POOL_TAG);
    }
}

NTSTATUS MdlmImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(UCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    PURB urb = (PURB)AllocatePortPool(sizeof(URB), SERIAL_POOL_TAG);
    PUCHAR buffer = urb != NULL ? (PUCHAR)AllocatePortPool(1, SERIAL_POOL_TAG) : NULL;
    if (buffer == NULL) {
        FreeImmediateTransfer(urb, buffer);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    buffer[0] = *(PUCHAR)Irp->AssociatedIrp.SystemBuffer;

    // The pipe pointers change under the cancel spin lock (a close or a
    // power-down clears them), the pending character under the port lock:
    // the test of both and the record of this character are one step.
    KIRQL cancelIrql;
    KIRQL irql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&port->Lock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    USBD_PIPE_HANDLE pipe = port->BulkOutPipe != NULL ? port->BulkOutPipe->PipeHandle : NULL;
    if (port->PendingImmediateIrp != NULL) {
        status = STATUS_INVALID_PARAMETER;
    } else if (pipe == NULL) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        port->PendingImmediateIrp = Irp;
        port->PendingImmediateUrb = urb;
    }
    KeReleaseSpinLock(&port->Lock, irql);
    IoReleaseCancelSpinLock(cancelIrql);
    if (!NT_SUCCESS(status)) {
        FreeImmediateTransfer(urb, buffer);
        Irp->IoStatus.Information = 0;
        return status;
    }

    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, NULL, 1,
                                           0, NULL);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(Irp, ImmediateCharComplete, port, TRUE, TRUE, TRUE);
    InterlockedIncrement((LONG volatile *)&port->Statistics.TransmittedCount);
    *CompleteNow = 0;
    return IoCallDriver(port->Device->LowerDeviceObject, Irp);
}

// The offline table with this protocol's five handlers; indexed by function
// code - 1.
static SerialIoctlHandler MdlmIoctlTable[SERIAL_IOCTL_COUNT] = {
    MdlmSetBaudRate,    SerialSetQueueSize, MdlmSetLineControl,
    SerialSetBreak,     SerialSetBreak,     MdlmImmediateChar,
    SerialSetTimeouts,  SerialGetTimeouts,  SerialSetDtr,
    SerialSetDtr,       NullHook,           SerialSetRts,
    SerialSetRts,       SerialSetXonXoff,   SerialSetXonXoff,
    SerialGetWaitMask,  SerialSetWaitMask,  SerialWaitOnMask,
    SerialPurge,        SerialGetBaudRate,  SerialGetLineControl,
    SerialGetChars,     SerialSetChars,     SerialGetHandflow,
    SerialSetHandflow,  MdlmGetModemStatus, SerialGetCommStatus,
    SerialXoffCounter,  MdlmGetProperties,  SerialGetDtrRts,
    SerialLsrMstInsert, SerialConfigSize,   SerialCommConfig,
    SerialCommConfig,   SerialGetStats,     SerialClearStats,
};

const SerialProtocol MdlmSerialProtocol = {
    SERIAL_PROTOCOL_BEGIN_WORD,
    MdlmIoctlTable,
    SERIAL_IOCTL_COUNT,
    NULL,
    MdlmStart,
    NULL,
    NullHook,
    MdlmClassClose,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    MdlmDiscoverPipes,
    MdlmPreOpen,
    StartReceive,
    HasReceiveRoom,
    RestartReceive,
    TQMODEM_KillRxIrp,
    NULL,
    SERIAL_PROTOCOL_END_WORD,
};
