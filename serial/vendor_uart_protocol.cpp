// The vendor USB-UART protocol: every line, modem and buffer operation of the
// port becomes one vendor interface request of the CP210x request set, sent
// on the application's IOCTL IRP (or synchronously from the open and close
// hooks); data flows unframed through the write and receive engines. Device
// purges may be suppressed or rate-limited, the comm status merged with the
// device's and the modem-status byte remapped. One vendor's early devices
// get a reduced treatment: no reset, no modem-status requests and line
// settings kept by the port alone. Ends with the protocol's IOCTL table and
// its SerialProtocol record.
#include "serial_internal.h"
#include "vendor_uart_protocol.h"

// The requests of the set that the port uses.
#define VENDOR_UART_IFC_ENABLE 0x00
#define VENDOR_UART_SET_BAUDDIV 0x01
#define VENDOR_UART_SET_LINE_CTL 0x03
#define VENDOR_UART_SET_BREAK 0x05
#define VENDOR_UART_IMM_CHAR 0x06
#define VENDOR_UART_SET_MHS 0x07
#define VENDOR_UART_GET_MDMSTS 0x08
#define VENDOR_UART_SET_XON 0x09
#define VENDOR_UART_SET_XOFF 0x0A
#define VENDOR_UART_GET_PROPS VENDOR_PROPERTIES_REQUEST
#define VENDOR_UART_GET_COMM_STATUS 0x10
#define VENDOR_UART_RESET 0x11
#define VENDOR_UART_PURGE 0x12
#define VENDOR_UART_SET_FLOW 0x13
#define VENDOR_UART_EMBED_EVENTS 0x15
#define VENDOR_UART_SET_CHARS 0x19

// SET_MHS words: the line's state in the low byte, its write-enable bit in
// the high byte.
#define VENDOR_UART_DTR_ON 0x0101
#define VENDOR_UART_DTR_OFF 0x0100
#define VENDOR_UART_RTS_ON 0x0202
#define VENDOR_UART_RTS_OFF 0x0200

// The device's reply to GET_COMM_STATUS: four u32 counts and three bytes.
#define VENDOR_UART_COMM_STATUS_LENGTH 19u
#define COMM_STATUS_ERRORS_OFFSET 0
#define COMM_STATUS_HOLD_REASONS_OFFSET 4
#define COMM_STATUS_OUT_QUEUE_OFFSET 12
#define COMM_STATUS_EOF_OFFSET 16
#define COMM_STATUS_WAIT_IMMEDIATE_OFFSET 17

// The divisor is the nearest whole number to BAUD_CLOCK_HALF / rate.
#define VENDOR_UART_BAUD_CLOCK 7372800u
#define VENDOR_UART_DIVISOR_MAXIMUM 0xFFFFu

#define VENDOR_UART_PURGE_INTERVAL_MAXIMUM 1000u
#define HUNDRED_NS_PER_MS 10000LL

// Start: DTR and RTS are kept, CTS and DSR are taken as on.
#define VENDOR_UART_KEPT_CONTROL_LINES (SERIAL_DTR_STATE | SERIAL_RTS_STATE)
#define VENDOR_UART_START_LINES (MODEM_STATUS_CTS | MODEM_STATUS_DSR)

// EnableMdmStatusHeuristics: lines the device does not wire, reported as on.
#define MODEM_HEURISTIC_DCD_ON 0x1u
#define MODEM_HEURISTIC_DSR_ON 0x2u

// GET_PROPERTIES: what the port adds to the device's capabilities.
#define PROVIDER_TIMEOUT_CAPABILITIES 0xC0u // PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS

// The reduced treatment: this vendor's devices up to this release.
#define REDUCED_TREATMENT_VENDOR_ID 0x2D7A
#define REDUCED_TREATMENT_LAST_RELEASE 0x0100

static VendorUartPortRecord *RecordOf(PortContext *Port)
{
    return (VendorUartPortRecord *)Port->ProtocolData;
}

static PSERIAL_COMMPROP DevicePropertiesOf(PortContext *Port)
{
    return (PSERIAL_COMMPROP)RecordOf(Port)->DeviceProperties;
}

static PVOID SystemBufferOf(PIRP Irp)
{
    return Irp->AssociatedIrp.SystemBuffer;
}

static BOOLEAN HasReducedTreatment(const DeviceContext *Context)
{
    PUSB_DEVICE_DESCRIPTOR descriptor = Context->DeviceDescriptor;
    return descriptor != NULL && descriptor->idVendor == REDUCED_TREATMENT_VENDOR_ID &&
           descriptor->bcdDevice <= REDUCED_TREATMENT_LAST_RELEASE;
}

// An OUT request without data on the IOCTL IRP, its status mapped.
static NTSTATUS SendCommand(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow, UCHAR Request, USHORT Value,
                            InterfaceRequestCallback Callback)
{
    *CompleteNow = 0;
    return SendVendorOutRequest(GetPortContext(DeviceObject), Irp, Request, Value, NULL, 0, NULL, Callback);
}

// ---------------------------------------------------------------------------
// Baud rate and the refused-rate list.

static ULONG VendorUartRateFilterBit(ULONG Rate)
{
    return 1u << (((Rate * 0x7AB5u) & 0xFFFFu) >> 11);
}

// The caller holds the port lock.
static BOOLEAN IsRefusedRate(const VendorUartPortRecord *Record, ULONG Rate)
{
    if ((Record->RefusedRateFilter & VendorUartRateFilterBit(Rate)) == 0) {
        return FALSE;
    }
    for (ULONG i = 0; i < Record->RefusedRateCount; ++i) {
        if (Record->RefusedRates[i] == Rate) {
            return TRUE;
        }
    }
    return FALSE;
}

// The caller holds the port lock. A full list drops its oldest rate.
static VOID RememberRefusedRate(VendorUartPortRecord *Record, ULONG Rate)
{
    if (Record->RefusedRateCount == VENDOR_UART_REFUSED_RATES) {
        Record->RefusedRateFilter = 0;
        for (ULONG i = 1; i < VENDOR_UART_REFUSED_RATES; ++i) {
            Record->RefusedRates[i - 1] = Record->RefusedRates[i];
            Record->RefusedRateFilter |= VendorUartRateFilterBit(Record->RefusedRates[i - 1]);
        }
        Record->RefusedRateCount = VENDOR_UART_REFUSED_RATES - 1;
    }
    Record->RefusedRates[Record->RefusedRateCount++] = Rate;
    Record->RefusedRateFilter |= VendorUartRateFilterBit(Rate);
}

// Only a rate the device itself refused (a stall) is remembered: a request
// that never reached the device, or failed on the way, says nothing about
// the rate.
static NTSTATUS VendorUartBaudDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                   ULONG Transferred)
{
    NTSTATUS status = MapControlRequestStatus(Port, Irp, Urb, Request, Buffer, Transferred);
    ULONG rate = (ULONG)(ULONG_PTR)Request->Context;
    BOOLEAN stalled = Urb != NULL && status == STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    if (NT_SUCCESS(status)) {
        Port->BaudRate = rate;
    } else if (stalled) {
        RememberRefusedRate(RecordOf(Port), rate);
    }
    KeReleaseSpinLock(&Port->Lock, irql);
    return status;
}

static NTSTATUS VendorUartSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_BAUD_RATE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    ULONG rate = ((PSERIAL_BAUD_RATE)SystemBufferOf(Irp))->BaudRate;
    PSERIAL_COMMPROP properties = DevicePropertiesOf(port);
    NTSTATUS status = CheckBaudAgainstMask(NULL, rate, properties->MaxBaud, properties->SettableBaud);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (BaudToFlag(rate) == SERIAL_BAUD_USER) {
        KIRQL irql;
        KeAcquireSpinLock(&port->Lock, &irql);
        BOOLEAN refused = IsRefusedRate(RecordOf(port), rate);
        KeReleaseSpinLock(&port->Lock, irql);
        if (refused) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Rates below 57 need a divisor above 16 bits; rates above the clock
    // would round to a divisor of 0, which no device can divide by.
    ULONG divisor = (VENDOR_UART_BAUD_CLOCK / rate + 1) >> 1;
    if (divisor == 0 || divisor > VENDOR_UART_DIVISOR_MAXIMUM) {
        return STATUS_INVALID_PARAMETER;
    }
    *CompleteNow = 0;
    return SendVendorOutRequest(port, Irp, VENDOR_UART_SET_BAUDDIV, (USHORT)divisor, NULL, 0, (PVOID)(ULONG_PTR)rate,
                                VendorUartBaudDone);
}

// ---------------------------------------------------------------------------
// Line control.

static VOID StoreLineControl(PortContext *Port, const SERIAL_LINE_CONTROL *Line)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    Port->WordLength = Line->WordLength;
    Port->StopBits = Line->StopBits;
    Port->Parity = Line->Parity;
    Port->DataMask = Port->DataMaskingOff != 0 ? 0xFF : (UCHAR)((1u << Line->WordLength) - 1);
    KeReleaseSpinLock(&Port->Lock, irql);
}

static NTSTATUS VendorUartLineControlDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request,
                                          PVOID Buffer, ULONG Transferred)
{
    NTSTATUS status = MapControlRequestStatus(Port, Irp, Urb, Request, Buffer, Transferred);
    if (NT_SUCCESS(status)) {
        StoreLineControl(Port, (const SERIAL_LINE_CONTROL *)Request->Context);
    }
    return status;
}

static NTSTATUS VendorUartSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_LINE_CONTROL)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    PSERIAL_LINE_CONTROL line = (PSERIAL_LINE_CONTROL)SystemBufferOf(Irp);
    PSERIAL_COMMPROP properties = DevicePropertiesOf(port);
    if ((WordLengthToFlag(line->WordLength) & properties->SettableData) == 0 ||
        (ParityToFlag(line->Parity) & properties->SettableStopParity) == 0 ||
        (StopBitsToFlag(line->StopBits) & properties->SettableStopParity) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (HasReducedTreatment(port->Device)) {
        StoreLineControl(port, line);
        return STATUS_SUCCESS;
    }
    USHORT value = (USHORT)(line->StopBits | (line->Parity << 4) | (line->WordLength << 8));
    *CompleteNow = 0;
    return SendVendorOutRequest(port, Irp, VENDOR_UART_SET_LINE_CTL, value, NULL, 0, line, VendorUartLineControlDone);
}

// ---------------------------------------------------------------------------
// Modem control lines, break, flow characters and reset.

static NTSTATUS VendorUartSetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    if ((port->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT value = IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_DTR ? VENDOR_UART_DTR_ON : VENDOR_UART_DTR_OFF;
    return SendCommand(DeviceObject, Irp, CompleteNow, VENDOR_UART_SET_MHS, value, MapControlRequestStatus);
}

static NTSTATUS VendorUartSetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    ULONG rts = port->Handflow.FlowReplace & SERIAL_RTS_MASK;
    if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT value = IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_RTS ? VENDOR_UART_RTS_ON : VENDOR_UART_RTS_OFF;
    return SendCommand(DeviceObject, Irp, CompleteNow, VENDOR_UART_SET_MHS, value, MapControlRequestStatus);
}

static NTSTATUS VendorUartBreakOn(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SendCommand(DeviceObject, Irp, CompleteNow, VENDOR_UART_SET_BREAK, 1, MapControlRequestStatus);
}

static NTSTATUS VendorUartBreakOff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SendCommand(DeviceObject, Irp, CompleteNow, VENDOR_UART_SET_BREAK, 0, MapControlRequestStatus);
}

static NTSTATUS VendorUartSetXoff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SendCommand(DeviceObject, Irp, CompleteNow, VENDOR_UART_SET_XOFF, 0, MapControlRequestStatus);
}

static NTSTATUS VendorUartSetXon(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return SendCommand(DeviceObject, Irp, CompleteNow, VENDOR_UART_SET_XON, 0, MapControlRequestStatus);
}

// A failed reset counts as done: the port goes on with the device as it is.
static NTSTATUS VendorUartResetDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (HasReducedTreatment(GetDeviceContext(DeviceObject))) {
        return STATUS_SUCCESS;
    }
    return SendCommand(DeviceObject, Irp, CompleteNow, VENDOR_UART_RESET, 0, IgnoreControlRequestFailure);
}

static NTSTATUS VendorUartImmediateCharDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request,
                                            PVOID Buffer, ULONG Transferred)
{
    InterlockedDecrement(&Port->ImmediateCharsInFlight);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    CallUnderSpinLock(&Port->SyncLock, SignalTransmitEmpty, Port);
    IoReleaseCancelSpinLock(cancelIrql);
    Irp->IoStatus.Information = 0;
    return MapControlRequestStatus(Port, Irp, Urb, Request, Buffer, Transferred);
}

static NTSTATUS VendorUartImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(UCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (SystemBufferOf(Irp) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PortContext *port = GetPortContext(DeviceObject);
    InterlockedIncrement(&port->ImmediateCharsInFlight);
    return SendCommand(DeviceObject, Irp, CompleteNow, VENDOR_UART_IMM_CHAR, *(PUCHAR)SystemBufferOf(Irp),
                       VendorUartImmediateCharDone);
}

// The device inserts the line and modem status itself; the port's escape
// character stays 0, so the receive engine does not escape the data again.
static NTSTATUS VendorUartLsrMstInsert(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(UCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (SystemBufferOf(Irp) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return SendCommand(DeviceObject, Irp, CompleteNow, VENDOR_UART_EMBED_EVENTS, *(PUCHAR)SystemBufferOf(Irp),
                       MapControlRequestStatus);
}

static NTSTATUS VendorUartCharsDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                    ULONG Transferred)
{
    NTSTATUS status = MapControlRequestStatus(Port, Irp, Urb, Request, Buffer, Transferred);
    if (NT_SUCCESS(status)) {
        KIRQL irql;
        KeAcquireSpinLock(&Port->Lock, &irql);
        RtlCopyMemory(&Port->SpecialChars, Request->Context, sizeof(SERIAL_CHARS));
        KeReleaseSpinLock(&Port->Lock, irql);
    }
    return status;
}

static NTSTATUS VendorUartSetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_CHARS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    PSERIAL_CHARS chars = (PSERIAL_CHARS)SystemBufferOf(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    UCHAR escape = port->EscapeChar;
    KeReleaseSpinLock(&port->Lock, irql);
    if (escape != 0 && (escape == chars->XonChar || escape == chars->XoffChar)) {
        return STATUS_INVALID_PARAMETER;
    }
    *CompleteNow = 0;
    return SendVendorOutRequest(port, Irp, VENDOR_UART_SET_CHARS, 0, chars, sizeof(SERIAL_CHARS), chars,
                                VendorUartCharsDone);
}

// The port keeps the handshake; the device gets it too, and a device that
// refuses it leaves the port's setting in force.
static NTSTATUS VendorUartSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    NTSTATUS status = SerialSetHandflow(DeviceObject, Irp, CompleteNow);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    *CompleteNow = 0;
    return SendVendorOutRequest(GetPortContext(DeviceObject), Irp, VENDOR_UART_SET_FLOW, 0, SystemBufferOf(Irp),
                                sizeof(SERIAL_HANDFLOW), NULL, IgnoreControlRequestFailure);
}

// ---------------------------------------------------------------------------
// Modem status, properties and comm status.

// AltModemStatus: the device's line bits in another order.
static UCHAR RemapAltModemStatus(UCHAR Raw)
{
    static const UCHAR images[] = {MODEM_STATUS_DELTA_DSR, MODEM_STATUS_CTS, MODEM_STATUS_DELTA_CTS,
                                   MODEM_STATUS_DSR,       MODEM_STATUS_RI,  MODEM_STATUS_DCD};
    UCHAR mapped = 0;
    for (ULONG bit = 0; bit < sizeof(images); ++bit) {
        if ((Raw & (1u << bit)) != 0) {
            mapped |= images[bit];
        }
    }
    return mapped;
}

// The device's byte also carries its own DTR and RTS outputs in the low
// bits, where the port keeps its delta bits: only the four input lines go
// on to the modem-status update.
static NTSTATUS VendorUartModemStatusDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request,
                                          PVOID Buffer, ULONG Transferred)
{
    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        Irp->IoStatus.Information = 0;
        return status;
    }
    if (Buffer == NULL || Transferred < 1) {
        Irp->IoStatus.Information = 0;
        return STATUS_DEVICE_DATA_ERROR;
    }
    UCHAR lines = *(PUCHAR)Buffer;
    if (Port->AltModemStatus) {
        lines = RemapAltModemStatus(lines);
    }
    if ((Port->ModemStatusHeuristics & MODEM_HEURISTIC_DCD_ON) != 0) {
        lines |= MODEM_STATUS_DCD;
    }
    if ((Port->ModemStatusHeuristics & MODEM_HEURISTIC_DSR_ON) != 0) {
        lines |= MODEM_STATUS_DSR;
    }
    ULONG answer = UpdateModemStatus(Port->DeviceObject, 0, (UCHAR)(lines & MODEM_STATUS_LINES));
    *(PULONG)SystemBufferOf(Irp) = answer;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The reduced treatment asks the device nothing and answers nothing.
static NTSTATUS VendorUartGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (HasReducedTreatment(GetDeviceContext(DeviceObject))) {
        Irp->IoStatus.Information = 0;
        return STATUS_SUCCESS;
    }
    *CompleteNow = 0;
    return SendVendorInRequest(GetPortContext(DeviceObject), Irp, VENDOR_UART_GET_MDMSTS, 1, VendorUartModemStatusDone);
}

static NTSTATUS VendorUartPropertiesDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                         ULONG Transferred)
{
    NTSTATUS status = Irp->IoStatus.Status;
    Irp->IoStatus.Information = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Buffer == NULL || Transferred < SERIAL_COMMPROP_LENGTH || Transferred > OutputLengthOf(Irp)) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    RtlCopyMemory(SystemBufferOf(Irp), Buffer, Transferred);
    PSERIAL_COMMPROP properties = (PSERIAL_COMMPROP)SystemBufferOf(Irp);
    properties->CurrentRxQueue = properties->MaxRxQueue;
    properties->MaxTxQueue = 0;
    properties->MaxRxQueue = 0;
    properties->CurrentTxQueue = 0;
    properties->MaxBaud = BaudToFlag(properties->MaxBaud);
    properties->ProvCapabilities |= PROVIDER_TIMEOUT_CAPABILITIES;
    properties->ProvSubType = SERIAL_SP_RS232;
    Irp->IoStatus.Information = Transferred;
    return STATUS_SUCCESS;
}

// The device's properties never exceed the open's full read, so a larger
// output buffer asks for no more than that.
static NTSTATUS VendorUartGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    ULONG length = OutputLengthOf(Irp);
    if (length < SERIAL_COMMPROP_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (length > VENDOR_PROPERTIES_LENGTH) {
        length = VENDOR_PROPERTIES_LENGTH;
    }
    *CompleteNow = 0;
    return SendVendorInRequest(GetPortContext(DeviceObject), Irp, VENDOR_UART_GET_PROPS, length,
                               VendorUartPropertiesDone);
}

static ULONG ReadDeviceUlong(const UCHAR *Reply, ULONG Offset)
{
    ULONG value;
    RtlCopyMemory(&value, Reply + Offset, sizeof(value));
    return value;
}

// The port's own answer, merged with the device's when the device gave a
// whole one; a device that cannot say leaves the port's answer alone.
static NTSTATUS VendorUartCommStatusDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                         ULONG Transferred)
{
    BOOLEAN deviceAnswered =
        NT_SUCCESS(Irp->IoStatus.Status) && Buffer != NULL && Transferred == VENDOR_UART_COMM_STATUS_LENGTH;
    UCHAR completeNow = 1;
    NTSTATUS status = SerialGetCommStatus(Port->DeviceObject, Irp, &completeNow);
    if (!NT_SUCCESS(status) || !deviceAnswered) {
        return status;
    }
    const UCHAR *reply = (const UCHAR *)Buffer;
    PSERIAL_STATUS answer = (PSERIAL_STATUS)SystemBufferOf(Irp);
    answer->Errors |= ReadDeviceUlong(reply, COMM_STATUS_ERRORS_OFFSET);
    answer->HoldReasons |= ReadDeviceUlong(reply, COMM_STATUS_HOLD_REASONS_OFFSET);
    ULONG outQueue = ReadDeviceUlong(reply, COMM_STATUS_OUT_QUEUE_OFFSET);
    if (outQueue > answer->AmountInOutQueue) {
        answer->AmountInOutQueue = outQueue;
    }
    if (reply[COMM_STATUS_EOF_OFFSET] != 0) {
        answer->EofReceived = TRUE;
    }
    if (reply[COMM_STATUS_WAIT_IMMEDIATE_OFFSET] != 0) {
        answer->WaitForImmediate = TRUE;
    }
    return status;
}

static NTSTATUS VendorUartGetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(SERIAL_STATUS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    if (RecordOf(port)->SendRequestForCommStatus == 0) {
        return SerialGetCommStatus(DeviceObject, Irp, CompleteNow);
    }
    *CompleteNow = 0;
    return SendVendorInRequest(port, Irp, VENDOR_UART_GET_COMM_STATUS, VENDOR_UART_COMM_STATUS_LENGTH,
                               VendorUartCommStatusDone);
}

// ---------------------------------------------------------------------------
// Purge.

// Whether this purge goes to the device too; a rate-limited purge moves the
// time of the next one on only when it is sent.
static BOOLEAN DevicePurgeAllowed(VendorUartPortRecord *Record)
{
    if (Record->SuppressDevicePurge != 0) {
        return FALSE;
    }
    if (Record->PurgeInterval == 0) {
        return TRUE;
    }
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    LONGLONG now = ticks.QuadPart * Record->TimeIncrement;
    Record->LastPurgeCheck = now;
    if (now < Record->NextPurgeAllowed) {
        return FALSE;
    }
    Record->NextPurgeAllowed = now + (LONGLONG)Record->PurgeInterval * HUNDRED_NS_PER_MS;
    return TRUE;
}

// The purge queue's start routine: the port's own queues and ring are
// purged at once; a purge sent to the device completes with its request,
// one whose request fails still counts as done.
static NTSTATUS VendorUartStartPurge(PortContext *Port)
{
    NTSTATUS first = STATUS_SUCCESS;
    BOOLEAN isFirst = TRUE;
    PIRP next = NULL;
    do {
        PIRP irp = Port->CurrentPurge;
        ULONG mask = ProcessPurge(Port);
        BOOLEAN send = DevicePurgeAllowed(RecordOf(Port));
        NTSTATUS status = STATUS_SUCCESS;
        if (send) {
            status = SendVendorOutRequest(Port, irp, VENDOR_UART_PURGE, (USHORT)mask, NULL, 0, NULL,
                                          IgnoreControlRequestFailure);
        }
        if (isFirst) {
            first = status;
            isFirst = FALSE;
        }
        GetNextIrp(Port, &Port->CurrentPurge, &Port->PurgeQueue, &next, send ? FALSE : TRUE);
    } while (next != NULL);
    return first;
}

static NTSTATUS VendorUartPurge(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return QueuePurge(DeviceObject, Irp, CompleteNow, VendorUartStartPurge);
}

// ---------------------------------------------------------------------------
// Binding, start, open and close.

NTSTATUS VendorUartProbe(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting)
{
    if (Setting == NULL) {
        return STATUS_SUCCESS;
    }
    const USB_INTERFACE_DESCRIPTOR *descriptor = Setting->InterfaceDescriptor;
    if (Setting->NumberOfEndpoints != 2 || descriptor == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN vendorClass = descriptor->bInterfaceClass == 0x00 || descriptor->bInterfaceClass == 0xFF;
    BOOLEAN vendorSubClass = descriptor->bInterfaceSubClass == 0x00 || descriptor->bInterfaceSubClass == 0xFF;
    return vendorClass && vendorSubClass ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// A restart finds the record of the first start and keeps its refused
// rates.
NTSTATUS VendorUartAttach(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting)
{
    PortContext *port = Context != NULL ? (PortContext *)Context->DriverRecord : NULL;
    if (Setting == NULL || port == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    if (port->ProtocolData == NULL) {
        port->ProtocolData = AllocatePortPool(sizeof(VendorUartPortRecord), SERIAL_POOL_TAG);
        if (port->ProtocolData == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

VOID VendorUartDetach(DeviceContext *Context)
{
    PortContext *port = Context != NULL ? (PortContext *)Context->DriverRecord : NULL;
    if (port != NULL && port->ProtocolData != NULL) {
        ExFreePoolWithTag(port->ProtocolData, SERIAL_POOL_TAG);
        port->ProtocolData = NULL;
    }
}

// At every start and return to D0: the purge and comm-status options, and
// the modem words with the input lines on until the device says otherwise.
static NTSTATUS VendorUartStart(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    VendorUartPortRecord *record = port != NULL ? RecordOf(port) : NULL;
    if (record == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    record->SuppressDevicePurge = PortParameter(port, PortParamSuppressDevicePurge);
    ULONG interval = PortParameter(port, PortParamRateLimitPurgeMS);
    record->PurgeInterval =
        interval > VENDOR_UART_PURGE_INTERVAL_MAXIMUM ? VENDOR_UART_PURGE_INTERVAL_MAXIMUM : interval;
    record->SendRequestForCommStatus = PortParameter(port, PortParamSendRequestForCommStatus);
    if (record->PurgeInterval != 0) {
        record->TimeIncrement = KeQueryTimeIncrement();
        LARGE_INTEGER ticks;
        KeQueryTickCount(&ticks);
        record->LastPurgeCheck = ticks.QuadPart * record->TimeIncrement;
        record->NextPurgeAllowed = record->LastPurgeCheck + (LONGLONG)record->PurgeInterval * HUNDRED_NS_PER_MS;
    }
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    ULONG lines = (port->ModemControl & VENDOR_UART_KEPT_CONTROL_LINES) | VENDOR_UART_START_LINES;
    port->ModemControl = lines;
    port->ModemStatus = lines;
    KeReleaseSpinLock(&port->Lock, irql);
    return STATUS_SUCCESS;
}

// The device's properties, or the port's defaults when the device gives
// none or too few bytes to hold a SERIAL_COMMPROP: the line-setting checks
// read them, and a short reply would refuse every setting.
static NTSTATUS ReadDeviceProperties(PortContext *Port)
{
    ULONG transferred = 0;
    NTSTATUS status = VendorPropertiesRequestSync(Port, RecordOf(Port)->DeviceProperties, &transferred);
    if (status == STATUS_CANCELLED) {
        return status;
    }
    if (!NT_SUCCESS(status) || transferred < SERIAL_COMMPROP_LENGTH) {
        GetDefaultProperties(Port, DevicePropertiesOf(Port));
    }
    return status;
}

// The synchronous requests go on after a failure unless the device refuses
// USB requests altogether; the open's result is the last step's.
static NTSTATUS VendorUartClassOpen(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    PortContext *port = GetPortContext(DeviceObject);
    DeviceContext *context = GetDeviceContext(DeviceObject);
    BOOLEAN reduced = HasReducedTreatment(context);
    NTSTATUS status = STATUS_SUCCESS;
    if (!reduced) {
        status = VendorOutRequestSync(port, VENDOR_UART_RESET, 0, NULL, 0);
    }
    if (status != STATUS_CANCELLED) {
        status = VendorOutRequestSync(port, VENDOR_UART_IFC_ENABLE, 1, NULL, 0);
    }
    if (status != STATUS_CANCELLED) {
        SERIAL_HANDFLOW neutral = {SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
        status = VendorOutRequestSync(port, VENDOR_UART_SET_FLOW, 0, &neutral, sizeof(neutral));
    }
    if (status != STATUS_CANCELLED) {
        status = ReadDeviceProperties(port);
    }
    if (!reduced && IsNtFamily(PortOsVersion(context))) {
        status = StartModemStatusPoller(context);
        if (status == STATUS_PENDING) {
            status = STATUS_SUCCESS;
        }
        if (NT_SUCCESS(status)) {
            port->Poller.Started = 1;
        }
    }
    return status;
}

static NTSTATUS VendorUartClassClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    if (IsNtFamily(PortOsVersion(GetDeviceContext(DeviceObject)))) {
        StopModemStatusPoller(DeviceObject);
    }
    return VendorOutRequestSync(GetPortContext(DeviceObject), VENDOR_UART_IFC_ENABLE, 0, NULL, 0);
}

// ---------------------------------------------------------------------------
// The protocol's IOCTL table (indexed by function code - 1) and its record.

static SerialIoctlHandler VendorUartIoctlTable[SERIAL_IOCTL_COUNT] = {
    VendorUartSetBaudRate,    // 1 SET_BAUD_RATE
    SerialSetQueueSize,       // 2 SET_QUEUE_SIZE
    VendorUartSetLineControl, // 3 SET_LINE_CONTROL
    VendorUartBreakOn,        // 4 SET_BREAK_ON
    VendorUartBreakOff,       // 5 SET_BREAK_OFF
    VendorUartImmediateChar,  // 6 IMMEDIATE_CHAR
    SerialSetTimeouts,        // 7 SET_TIMEOUTS
    SerialGetTimeouts,        // 8 GET_TIMEOUTS
    VendorUartSetDtr,         // 9 SET_DTR
    VendorUartSetDtr,         // 10 CLR_DTR
    VendorUartResetDevice,    // 11 RESET_DEVICE
    VendorUartSetRts,         // 12 SET_RTS
    VendorUartSetRts,         // 13 CLR_RTS
    VendorUartSetXoff,        // 14 SET_XOFF
    VendorUartSetXon,         // 15 SET_XON
    SerialGetWaitMask,        // 16 GET_WAIT_MASK
    SerialSetWaitMask,        // 17 SET_WAIT_MASK
    SerialWaitOnMask,         // 18 WAIT_ON_MASK
    VendorUartPurge,          // 19 PURGE
    SerialGetBaudRate,        // 20 GET_BAUD_RATE
    SerialGetLineControl,     // 21 GET_LINE_CONTROL
    SerialGetChars,           // 22 GET_CHARS
    VendorUartSetChars,       // 23 SET_CHARS
    SerialGetHandflow,        // 24 GET_HANDFLOW
    VendorUartSetHandflow,    // 25 SET_HANDFLOW
    VendorUartGetModemStatus, // 26 GET_MODEMSTATUS
    VendorUartGetCommStatus,  // 27 GET_COMMSTATUS
    SerialXoffCounter,        // 28 XOFF_COUNTER
    VendorUartGetProperties,  // 29 GET_PROPERTIES
    SerialGetDtrRts,          // 30 GET_DTRRTS
    VendorUartLsrMstInsert,   // 31 LSRMST_INSERT
    SerialConfigSize,         // 32 CONFIG_SIZE
    SerialCommConfig,         // 33 GET_COMMCONFIG
    SerialCommConfig,         // 34 SET_COMMCONFIG
    SerialGetStats,           // 35 GET_STATS
    SerialClearStats,         // 36 CLEAR_STATS
};

const SerialProtocol VendorUartSerialProtocol = {
    SERIAL_PROTOCOL_BEGIN_WORD,
    VendorUartIoctlTable,
    SERIAL_IOCTL_COUNT,
    NULL, // extension
    VendorUartStart,
    NULL, // stop
    VendorUartClassOpen,
    VendorUartClassClose,
    NULL, // build receive URB
    NULL, // receive filter
    NULL, // reserved: never called; a routine address here would need a run-time initialisation
    NULL, // transmit formatter
    NULL, // transmit count
    BindDataPipes,
    OpenReceive,
    StartReceive,
    HasReceiveRoom,
    RestartReceive,
    TQMODEM_KillRxIrp,
    NULL, // AT command
    SERIAL_PROTOCOL_END_WORD,
};
