// The KLSI USB-serial converters: binding by interface shape, the chip's
// registers programmed at start, the line, control-line, flow-control and
// modem-status vendor requests, and the length-prefixed 64-byte packets that
// carry the data both ways. Every count the chip sends is checked against
// the packet it came in before a byte of data is taken. Ends with the
// protocol's IOCTL table and its SerialProtocol record.
#include "serial_internal.h"
#include "klsi_protocol.h"

// The line block is allocated under this tag and freed under it in two places,
// KlsiSendLineSettings and KlsiLineSettingsDone. All three have to agree, because
// ExFreePoolWithTag checks the tag it is given.
#define KLSI_LINE_BLOCK_TAG FRAMEWORK_STRING_POOL_TAG // "TQgp"
#define KLSI_SUBCLASS_VENDOR 0xFFu
#define KLSI_MINIMUM_ENDPOINTS 3u
#define KLSI_EXPECTED_PROTOCOL_VALUE 1u

// The rates the open uses around the port's own rate, and the rate that
// stands in for 1200 (and for a rate the chip does not list).
#define KLSI_OPEN_RATE 9600u
#define KLSI_OPEN_NEIGHBOUR_RATE 19200u
#define KLSI_OPEN_REPLACED_RATE 1200u

// The start-up register sequence.
#define KLSI_REGISTER_CONTROL 0x046Au
#define KLSI_REGISTER_CONTROL_RESET 0xC024FFFFu
// Differs from the reset value in bit 0x2000 alone, which is cleared here, while the two port
// registers get that same bit set.
#define KLSI_REGISTER_CONTROL_VALUE 0xC024DFFFu
#define KLSI_REGISTER_PORT_A 0xC024u
#define KLSI_REGISTER_PORT_B 0xC028u
#define KLSI_REGISTER_ENABLE_BIT 0x2000u

// SET_HANDFLOW bits the chip cannot honour (refused with strict handflow).
#define KLSI_STRICT_CONTROL_BITS                                                                                       \
    (SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE)
#define KLSI_STRICT_FLOW_BITS                                                                                          \
    (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING | SERIAL_BREAK_CHAR)
// Part of both SERIAL_RTS_HANDSHAKE (0x80) and SERIAL_TRANSMIT_TOGGLE (0xC0), so a test of this
// one bit matches either mode, but not SERIAL_RTS_CONTROL (0x40).
#define KLSI_RTS_HANDSHAKE_BIT 0x80u

// ---------------------------------------------------------------------------
// The generations.

#define KLSI_COMMPROP(maxBaud, settableData, settableStopParity, text)                                                 \
    {                                                                                                                  \
        100, 0x0100, 0x00000001, 0, 4096, 4096, (maxBaud), 0x00000001, 0x000000C7, 0x0000000F, 0x10067F60,             \
            (settableData), (settableStopParity), 4096, 4096, 0, 0, text                                               \
    }

// The settable masks decide what KlsiSetLineControl accepts. Here 0x0008 is 8 data bits only, and
// 0x0101 is one stop bit with no parity.
static const KlsiCommProp KlsiCommPropV1 = KLSI_COMMPROP(0x00020000, 0x0008, 0x0101, L"KLSI USB Serial V1.0");
// 0x000F allows 5 to 8 data bits. 0x0F05 allows one or two stop bits and no, odd, even or mark
// parity, so 1.5 stop bits and space parity are refused.
static const KlsiCommProp KlsiCommPropV2 = KLSI_COMMPROP(0x00020000, 0x000F, 0x0F05, L"KLSI USB Serial V2.0");
// The maximum rate is SERIAL_BAUD_USER (0x10000000) with the number 230400 (0x38400) in the low
// bits; KlsiGetProperties reduces it to the flag on the NT family.
static const KlsiCommProp KlsiCommPropV3 = KLSI_COMMPROP(0x10038400, 0x000F, 0x0F05, L"KLSI USB Serial V3.0");

// KlsiGetProperties copies the template byte for byte into the caller's structure, so a field at a
// different offset would reach the application as some other property.
static_assert(FIELD_OFFSET(KlsiCommProp, ProvChar) == FIELD_OFFSET(SERIAL_COMMPROP, ProvChar),
              "the template is laid out as SERIAL_COMMPROP");

// Index 0 first; V3.0 adds 230400 at the end.
static const ULONG KlsiBaudRates[] = {115200, 57600, 38400, 28800, 19200, 14400, 9600,
                                      7200,   4800,  2400,  1200,  600,   230400};
// A rate's position in the table is the byte sent to the chip, so entries must not be reordered.
// The count hides the tail: 230400 sits at index 12, out of reach with a count of 12 and valid
// with 13.
#define KLSI_BASE_RATE_COUNT 12u
#define KLSI_V3_RATE_COUNT 13u

const KlsiProperties KlsiPropertiesV1 = {&KlsiCommPropV1, KlsiBaudRates, KLSI_BASE_RATE_COUNT};
const KlsiProperties KlsiPropertiesV2 = {&KlsiCommPropV2, KlsiBaudRates, KLSI_BASE_RATE_COUNT};
const KlsiProperties KlsiPropertiesV3 = {&KlsiCommPropV3, KlsiBaudRates, KLSI_V3_RATE_COUNT};

// Any protocol value other than the two tested falls back to the V1 properties, the narrowest set:
// 8 data bits, no parity, one stop bit and no 230400.
const KlsiProperties *KlsiPropertiesFor(UCHAR ChipProtocol)
{
    if (ChipProtocol == KLSI_CHIP_V2) {
        return &KlsiPropertiesV2;
    }
    if (ChipProtocol == KLSI_CHIP_V3) {
        return &KlsiPropertiesV3;
    }
    return &KlsiPropertiesV1;
}

// Returns RateCount for a rate that is not listed, so the result has to be compared with RateCount
// before it is used. 9600 gives 6 on every generation; 230400 gives 12, which is a miss on V1 and
// V2 and a hit on V3.
ULONG KlsiBaudIndex(const KlsiProperties *Properties, ULONG Rate)
{
    ULONG index = 0;
    while (index < Properties->RateCount && Properties->BaudTable[index] != Rate) {
        ++index;
    }
    return index;
}

static BOOLEAN KlsiRateListed(const KlsiProperties *Properties, ULONG Rate)
{
    return KlsiBaudIndex(Properties, Rate) < Properties->RateCount;
}

// Null until KlsiAttach has stored a record and again after KlsiDetach, so an entry point tests
// the result before it relies on the chip's properties.
static KlsiPortRecord *KlsiRecordOf(const PortContext *Port)
{
    return (KlsiPortRecord *)Port->ProtocolData;
}

// The chip's properties of a bound port, or null between a stop (which
// detaches the protocol) and the next start.
static const KlsiProperties *KlsiBoundProperties(const PortContext *Port)
{
    const KlsiPortRecord *record = KlsiRecordOf(Port);
    return record != NULL ? record->Properties : NULL;
}

// The count is little-endian: bytes 05 00 give 5, and 2C 01 give 300, more than a packet can hold.
// Two bytes are read without a length check, so the caller must first know that the segment
// contains the header.
static USHORT ReadCount(const UCHAR *Packet)
{
    return (USHORT)(Packet[0] | (Packet[1] << 8));
}

// ---------------------------------------------------------------------------
// The chip's registers.

static NTSTATUS KlsiReadRegister(PortContext *Port, USHORT Register, PULONG Value)
{
    // Zeroed so that the value assembled below is defined even if the request fills none of it. A
    // zero is therefore no proof of a read; callers go by the status.
    UCHAR bytes[sizeof(ULONG)] = {0, 0, 0, 0};
    NTSTATUS status = ControlInRequestSync(Port, KLSI_REQUEST_REGISTER, KLSI_REGISTER_READ_VALUE, Register, bytes,
                                           sizeof(bytes), URB_FUNCTION_VENDOR_INTERFACE);
    *Value = (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16) | ((ULONG)bytes[3] << 24);
    return status;
}

// Five fixed bytes are followed by the register and the value, each low byte first. Writing
// 0xC024DFFF to register 0x046A ends the block with 6A 04 FF DF 24 C0.
static NTSTATUS KlsiWriteRegister(PortContext *Port, USHORT Register, ULONG Value)
{
    UCHAR block[KLSI_REGISTER_BLOCK_LENGTH] = {0xB6,
                                               0xC3,
                                               0x04,
                                               0x00,
                                               0x00,
                                               (UCHAR)Register,
                                               (UCHAR)(Register >> 8),
                                               (UCHAR)Value,
                                               (UCHAR)(Value >> 8),
                                               (UCHAR)(Value >> 16),
                                               (UCHAR)(Value >> 24)};
    return ControlOutRequestSync(Port, KLSI_REQUEST_REGISTER, 0, 0, block, sizeof(block),
                                 URB_FUNCTION_VENDOR_INTERFACE);
}

// Read, modify, write, so that the register's other bits keep their values. After a failed read
// nothing is written, since the zeroed value would clear those bits.
static NTSTATUS KlsiSetRegisterBit(PortContext *Port, USHORT Register)
{
    ULONG value = 0;
    NTSTATUS status = KlsiReadRegister(Port, Register, &value);
    if (NT_SUCCESS(status)) {
        status = KlsiWriteRegister(Port, Register, value | KLSI_REGISTER_ENABLE_BIT);
    }
    return status;
}

// Each step ends the sequence when it fails; the start goes on anyway.
static NTSTATUS KlsiStartupSequence(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    ULONG value = 0;
    NTSTATUS status = KlsiReadRegister(port, KLSI_REGISTER_CONTROL, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Only a control register that still holds the reset value is programmed. With any other
    // content all three registers are left as they are, and the sequence counts as a success.
    if (value != KLSI_REGISTER_CONTROL_RESET) {
        return STATUS_SUCCESS;
    }
    status = KlsiWriteRegister(port, KLSI_REGISTER_CONTROL, KLSI_REGISTER_CONTROL_VALUE);
    if (NT_SUCCESS(status)) {
        status = KlsiSetRegisterBit(port, KLSI_REGISTER_PORT_A);
    }
    if (NT_SUCCESS(status)) {
        status = KlsiSetRegisterBit(port, KLSI_REGISTER_PORT_B);
    }
    return status;
}

// ---------------------------------------------------------------------------
// Line settings and control lines.

static NTSTATUS KlsiLineSettingsDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                     ULONG Transferred)
{
    // The status is mapped first because the mapper is handed the buffer. On the IRP path this
    // routine is the block's last owner and frees it on success and failure alike.
    NTSTATUS status = MapControlRequestStatus(Port, Irp, Urb, Request, Buffer, Transferred);
    if (Buffer != NULL) {
        ExFreePoolWithTag(Buffer, KLSI_LINE_BLOCK_TAG);
    }
    return status;
}

// Sends the port's line settings: on the IOCTL IRP given (which then ends
// with the request's status, the handler having given the IRP up), or, with
// no IRP, synchronously for the class open. A rate the chip does not list
// is never sent: its index would name another rate.
static NTSTATUS KlsiSendLineSettings(PortContext *Port, PIRP Irp)
{
    // The record is used without a null test: the class open and both IOCTL handlers that lead
    // here have already refused a port without one.
    KlsiPortRecord *record = KlsiRecordOf(Port);
    PUCHAR block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, KLSI_LINE_BLOCK_LENGTH, KLSI_LINE_BLOCK_TAG);
    NTSTATUS status = block != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (block != NULL) {
        KIRQL irql;
        // One hold of the lock covers all four settings, so a concurrent change cannot produce a
        // block with, say, the old word length and the new parity. For 9600 baud, 8 data bits, no
        // parity and one stop bit, the bytes after the length are 6, 8, 0, 0.
        KeAcquireSpinLock(&Port->Lock, &irql);
        block[0] = KLSI_LINE_BLOCK_LENGTH;
        ULONG index = KlsiBaudIndex(record->Properties, Port->BaudRate);
        block[1] = (UCHAR)index;
        block[2] = Port->WordLength;
        block[3] = Port->Parity;
        block[4] = Port->StopBits;
        KeReleaseSpinLock(&Port->Lock, irql);
        // The pool is released after the lock is dropped. Clearing the pointer lets both paths
        // below treat an unlisted rate like a failed allocation, with the status telling the two
        // apart.
        if (index >= record->Properties->RateCount) {
            ExFreePoolWithTag(block, KLSI_LINE_BLOCK_TAG);
            block = NULL;
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (Irp == NULL) {
        if (block != NULL) {
            status = VendorOutRequestSync(Port, KLSI_REQUEST_SET_LINE, 0, block, KLSI_LINE_BLOCK_LENGTH);
            ExFreePoolWithTag(block, KLSI_LINE_BLOCK_TAG);
        }
        return status;
    }
    // The IOCTL handlers have cleared CompleteNow by now, so DispatchDeviceControl will not
    // complete this IRP. It has to be completed here, or the application's request would never
    // end.
    if (block == NULL) {
        Irp->IoStatus.Information = 0;
        CompleteWithStatus(Irp, status, IO_NO_INCREMENT);
        return status;
    }
    // From here the block belongs to the request and is freed in KlsiLineSettingsDone, not by this
    // function.
    return SendVendorOutRequest(Port, Irp, KLSI_REQUEST_SET_LINE, 0, block, KLSI_LINE_BLOCK_LENGTH, NULL,
                                KlsiLineSettingsDone);
}

// Builds the chip's value for both lines from the port's stored state. A request carries DTR and
// RTS together, so a change to one line must be sent with the current state of the other.
static USHORT KlsiControlLines(PortContext *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    ULONG lines = Port->ModemControl;
    KeReleaseSpinLock(&Port->Lock, irql);
    return (USHORT)(((lines & SERIAL_DTR_STATE) != 0 ? KLSI_CONTROL_LINE_DTR : 0) |
                    ((lines & SERIAL_RTS_STATE) != 0 ? KLSI_CONTROL_LINE_RTS : 0));
}

// The lines travel in the request's value, with no data stage buffer. ModemControl has to be
// updated before the call, because the value is taken from it here.
static NTSTATUS KlsiSendControlLines(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortContext *port = GetPortContext(DeviceObject);
    return SendVendorOutRequest(port, Irp, KLSI_REQUEST_SET_CONTROL_LINES, KlsiControlLines(port), NULL, 0, NULL,
                                MapControlRequestStatus);
}

// Changes only the stored state; the chip learns of it when a control-line request is sent
// afterwards. The lock keeps two read-modify-write updates from losing each other's bits.
static VOID KlsiSetModemControl(PortContext *Port, ULONG Bits, BOOLEAN On)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    if (On) {
        Port->ModemControl |= Bits;
    } else {
        Port->ModemControl &= ~Bits;
    }
    KeReleaseSpinLock(&Port->Lock, irql);
}

static VOID KlsiStoreBaudRate(PortContext *Port, ULONG Rate)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    Port->BaudRate = Rate;
    KeReleaseSpinLock(&Port->Lock, irql);
}

// Sets the line at a neighbouring rate and then at the port's own, so that
// the chip takes the rate even when it already held it. The port's rate is
// its own again whatever the outcome.
static NTSTATUS KlsiSetLineTwice(PDEVICE_OBJECT DeviceObject)
{
    PortContext *port = GetPortContext(DeviceObject);
    const KlsiProperties *properties = KlsiRecordOf(port)->Properties;
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    // The substitute is kept: a port set to 1200, or to a rate this chip does not list, is at 9600
    // once the open is over.
    if (port->BaudRate == KLSI_OPEN_REPLACED_RATE || !KlsiRateListed(properties, port->BaudRate)) {
        port->BaudRate = KLSI_OPEN_RATE;
    }
    ULONG rate = port->BaudRate;
    // KlsiSendLineSettings takes its rate from the port, so the neighbour rate is stored there for
    // a moment. A port at 115200 sends 9600 and then 115200; a port at 9600 sends 19200 and then
    // 9600.
    port->BaudRate = rate == KLSI_OPEN_RATE ? KLSI_OPEN_NEIGHBOUR_RATE : KLSI_OPEN_RATE;
    KeReleaseSpinLock(&port->Lock, irql);
    NTSTATUS status = KlsiSendLineSettings(port, NULL);
    // Restored before the status is examined, so that a failed first request does not leave the
    // port at the neighbour rate.
    KlsiStoreBaudRate(port, rate);
    if (NT_SUCCESS(status)) {
        status = KlsiSendLineSettings(port, NULL);
    }
    return status;
}

// ---------------------------------------------------------------------------
// Start, class open and class close.

static NTSTATUS KlsiStart(PDEVICE_OBJECT DeviceObject)
{
    KlsiStartupSequence(DeviceObject);
    // The packet buffer gets its two-packet size in KlsiClassOpen. A receive set up earlier would
    // be cut by KlsiSetupReceive to whatever size the buffer had before.
    GetPortContext(DeviceObject)->StartReceiveAfterClassOpen = 1;
    return STATUS_SUCCESS;
}

// Reception runs in two-packet transfers into the packet buffer.
static NTSTATUS KlsiEnlargePacketBuffer(PortContext *Port)
{
    // A missing pipe and a pipe with a zero packet size both end up as size 0 and are refused. A
    // 64-byte pipe gives 128 bytes.
    ULONG size = Port->BulkInPipe != NULL ? Port->BulkInPipe->MaximumPacketSize * KLSI_RECEIVE_PACKETS : 0;
    if (size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR buffer = (PUCHAR)AllocatePortPool(size, SERIAL_POOL_TAG);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The old buffer is released only once its replacement exists, so a failed allocation leaves
    // the port with a matching buffer and size. No receive may still be using the old buffer at
    // this point.
    if (Port->PacketBuffer != NULL) {
        ExFreePoolWithTag(Port->PacketBuffer, SERIAL_POOL_TAG);
    }
    Port->PacketBuffer = buffer;
    Port->PacketBufferSize = size;
    return STATUS_SUCCESS;
}

// A failed open stops the poller it started: the port's close never runs
// for it, and the next open would start a second cycle on the poll IRP.
static NTSTATUS KlsiClassOpen(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    PortContext *port = GetPortContext(DeviceObject);
    KlsiPortRecord *record = KlsiRecordOf(port);
    if (record == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    BOOLEAN pollerStarted = FALSE;
    if (IsNtFamily(PortOsVersion(port->Device))) {
        NTSTATUS pollerStatus = StartModemStatusPoller(port->Device);
        if (!NT_SUCCESS(pollerStatus)) {
            return pollerStatus;
        }
        // The flag is set only after the poller has really started. The local copy beside it
        // limits the clean-up at the end to a poller that this call began.
        port->Poller.Started = 1;
        pollerStarted = TRUE;
    }
    NTSTATUS status = KlsiSetLineTwice(DeviceObject);
    // From V2 on, the open raises DTR. The stored state is changed first because KlsiControlLines
    // builds the request from it, and RTS goes out with whatever state it has. On an earlier chip
    // the open sends no control-line request.
    if (NT_SUCCESS(status) && record->ChipProtocol >= KLSI_CHIP_V2) {
        KlsiSetModemControl(port, SERIAL_DTR_STATE, TRUE);
        status = VendorOutRequestSync(port, KLSI_REQUEST_SET_CONTROL_LINES, KlsiControlLines(port), NULL, 0);
    }
    if (NT_SUCCESS(status)) {
        status = KlsiEnlargePacketBuffer(port);
    }
    if (!NT_SUCCESS(status) && pollerStarted) {
        StopModemStatusPoller(DeviceObject);
    }
    return status;
}

static NTSTATUS KlsiClassClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    PortContext *port = GetPortContext(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    if (IsNtFamily(PortOsVersion(port->Device))) {
        // Polling is stopped before the lines change. On V2 and later the status returned is that
        // of the DTR request below, which replaces this one.
        status = StopModemStatusPoller(DeviceObject);
    }
    KlsiPortRecord *record = KlsiRecordOf(port);
    // After a stop there may be no record left; the close then sends nothing to the chip.
    if (record != NULL && record->ChipProtocol >= KLSI_CHIP_V2) {
        KlsiSetModemControl(port, SERIAL_DTR_STATE, FALSE);
        status = VendorOutRequestSync(port, KLSI_REQUEST_SET_CONTROL_LINES, KlsiControlLines(port), NULL, 0);
    }
    return status;
}

// ---------------------------------------------------------------------------
// The IOCTL handlers.

static NTSTATUS KlsiSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    // A refusal made before CompleteNow is cleared leaves the IRP with DispatchDeviceControl,
    // which completes it with the returned status. Once it is cleared, the IRP belongs to the
    // request that was sent and must not be touched here. The other handlers follow the same rule.
    if (InputLengthOf(Irp) < sizeof(SERIAL_BAUD_RATE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    const KlsiProperties *properties = KlsiBoundProperties(port);
    if (properties == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ULONG rate = ((PSERIAL_BAUD_RATE)Irp->AssociatedIrp.SystemBuffer)->BaudRate;
    // Checked before the rate is stored, so a refused request leaves the port's rate alone. 230400
    // is refused on V1 and V2 and accepted on V3.
    if (!KlsiRateListed(properties, rate)) {
        return STATUS_INVALID_PARAMETER;
    }
    KlsiStoreBaudRate(port, rate);
    *CompleteNow = 0;
    return KlsiSendLineSettings(port, Irp);
}

static NTSTATUS KlsiSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_LINE_CONTROL)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    if (KlsiBoundProperties(port) == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    const KlsiCommProp *properties = KlsiBoundProperties(port)->CommProp;
    SERIAL_LINE_CONTROL line = *(PSERIAL_LINE_CONTROL)Irp->AssociatedIrp.SystemBuffer;
    // Each value is turned into its SERIAL_COMMPROP flag and must appear in the generation's mask.
    // Stop-bit and parity flags share one word, hence the same mask twice. On V1, 7 data bits
    // (flag 0x0004) do not meet the mask 0x0008 and are refused.
    if ((WordLengthToFlag(line.WordLength) & properties->SettableData) == 0 ||
        (ParityToFlag(line.Parity) & properties->SettableStopParity) == 0 ||
        (StopBitsToFlag(line.StopBits) & properties->SettableStopParity) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    port->WordLength = line.WordLength;
    port->StopBits = line.StopBits;
    port->Parity = line.Parity;
    // The mask keeps as many low bits as a character has: 7 data bits give 0x7F and 8 give 0xFF.
    // The shift count is in range because the word length was checked above.
    port->DataMask = (UCHAR)((1u << line.WordLength) - 1);
    KeReleaseSpinLock(&port->Lock, irql);
    *CompleteNow = 0;
    return KlsiSendLineSettings(port, Irp);
}

static NTSTATUS KlsiSetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    // While DTR is driven by handshaking the application may not set it by hand, so both the set
    // and the clear request are refused.
    if ((port->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
        return STATUS_INVALID_PARAMETER;
    }
    // One handler serves both codes: anything but SET_DTR clears the line. The code is read from
    // the IRP before the IRP is passed on.
    KlsiSetModemControl(port, SERIAL_DTR_STATE, IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_DTR);
    *CompleteNow = 0;
    return KlsiSendControlLines(DeviceObject, Irp);
}

static NTSTATUS KlsiSetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    // The RTS mode is a two-bit value, not two independent flags, so it is masked and compared
    // whole. Handshake and transmit toggle both take the line out of the application's hands.
    ULONG rts = port->Handflow.FlowReplace & SERIAL_RTS_MASK;
    if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) {
        return STATUS_INVALID_PARAMETER;
    }
    KlsiSetModemControl(port, SERIAL_RTS_STATE, IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_RTS);
    *CompleteNow = 0;
    return KlsiSendControlLines(DeviceObject, Irp);
}

static USHORT KlsiFlowMode(const SERIAL_HANDFLOW *Handflow)
{
    // RTS/CTS is tested first and wins when both kinds are requested: CTS with DSR handshaking
    // selects KLSI_FLOW_RTS_CTS. XON/XOFF bits select no chip mode and by themselves give
    // KLSI_FLOW_NONE.
    if ((Handflow->FlowReplace & KLSI_RTS_HANDSHAKE_BIT) != 0 ||
        (Handflow->ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0) {
        return KLSI_FLOW_RTS_CTS;
    }
    if ((Handflow->ControlHandShake & (SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE)) != 0) {
        return KLSI_FLOW_DTR_DSR;
    }
    return KLSI_FLOW_NONE;
}

static NTSTATUS KlsiSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_HANDFLOW)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    KlsiPortRecord *record = KlsiRecordOf(port);
    if (record == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    SERIAL_HANDFLOW handflow = *(PSERIAL_HANDFLOW)Irp->AssociatedIrp.SystemBuffer;
    ULONG rts = handflow.FlowReplace & SERIAL_RTS_MASK;
    // In strict mode a request for any handshake, XON/XOFF or character replacement listed in the
    // masks is refused before anything is stored. Without it such bits are accepted, and the chip
    // gets the nearest mode KlsiFlowMode finds.
    if (record->StrictHandflow &&
        ((handflow.ControlHandShake & KLSI_STRICT_CONTROL_BITS) != 0 || rts == SERIAL_RTS_HANDSHAKE ||
         rts == SERIAL_TRANSMIT_TOGGLE || (handflow.FlowReplace & KLSI_STRICT_FLOW_BITS) != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT mode = KlsiFlowMode(&handflow);
    NTSTATUS status = SerialSetHandflow(DeviceObject, Irp, CompleteNow);
    // Any result but plain success, STATUS_PENDING included, goes back with CompleteNow as the
    // shared handler left it, and nothing is sent to the chip.
    if (status != STATUS_SUCCESS) {
        return status;
    }
    *CompleteNow = 0;
    // With flow control suppressed, a control-line request takes its place, so the IRP still
    // finishes through a request to the chip.
    if (record->SuppressSetFlowControl) {
        return KlsiSendControlLines(DeviceObject, Irp);
    }
    return SendVendorOutRequest(port, Irp, KLSI_REQUEST_SET_FLOW_CONTROL, mode, NULL, 0, NULL, MapControlRequestStatus);
}

// The chip reports the lines in the high nibble of the first byte; a reply
// without that byte is a data error, never read.
static NTSTATUS KlsiModemStatusDone(PortContext *Port, PIRP Irp, PURB Urb, InterfaceRequest *Request, PVOID Buffer,
                                    ULONG Transferred)
{
    NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Transferred == 0 || Buffer == NULL) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    ULONG lines = UpdateModemStatus(Port->DeviceObject, 0, (UCHAR)(*(PUCHAR)Buffer & MODEM_STATUS_LINES));
    *(PULONG)Irp->AssociatedIrp.SystemBuffer = lines;
    // For a buffered IOCTL this is the number of bytes the I/O manager copies back; left at zero,
    // the application would receive no line state.
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

static NTSTATUS KlsiGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    // Checked before the request goes out because KlsiModemStatusDone writes a full ULONG into the
    // system buffer without looking at its length again.
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *CompleteNow = 0;
    return SendVendorInRequest(GetPortContext(DeviceObject), Irp, KLSI_REQUEST_GET_MODEM_STATUS,
                               KLSI_MODEM_STATUS_LENGTH, KlsiModemStatusDone);
}

static NTSTATUS KlsiGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < SERIAL_COMMPROP_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    PSERIAL_COMMPROP answer = (PSERIAL_COMMPROP)Irp->AssociatedIrp.SystemBuffer;
    const KlsiProperties *properties = KlsiBoundProperties(port);
    if (properties == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    CopyIntoBuffer(answer, SERIAL_COMMPROP_LENGTH, 0, properties->CommProp, SERIAL_COMMPROP_LENGTH);
    // V3's 0x10038400 becomes 0x10000000 on the NT family. V1 and V2 lack the flag, so their
    // 0x00020000 is returned unchanged.
    if (IsNtFamily(PortOsVersion(port->Device)) && (answer->MaxBaud & SERIAL_BAUD_USER) != 0) {
        answer->MaxBaud = SERIAL_BAUD_USER;
    }
    Irp->IoStatus.Information = SERIAL_COMMPROP_LENGTH;
    return STATUS_SUCCESS;
}

// An immediate character travels as one framed packet of its own, one at a
// time; it counts as transmitted once the chip has taken it.
struct KlsiImmediateCharRequest {
    // The URB and the packet it points to share one allocation, so both stay valid for the whole
    // transfer and a single free in the completion routine releases them.
    URB Urb;
    UCHAR Packet[KLSI_PACKET_SIZE];
    PortContext *Port;
};

static NTSTATUS KlsiImmediateCharComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    KlsiImmediateCharRequest *request = (KlsiImmediateCharRequest *)Context;
    // Taken out of the request first, because the port is still needed after the request has been
    // freed.
    PortContext *port = request->Port;
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        InterlockedIncrement((LONG volatile *)&port->Statistics.TransmittedCount);
    }
    Irp->IoStatus.Information = 0;
    ExFreePoolWithTag(request, SERIAL_POOL_TAG);
    // Opens the slot for the next immediate character, on success and failure alike; without it
    // every later one would be refused.
    InterlockedExchange(&port->ImmediateCharsInFlight, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS KlsiImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(UCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    PUSBD_PIPE_INFORMATION pipe = port->BulkOutPipe;
    if (pipe == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Tests and claims the single slot in one atomic step, so of two simultaneous requests only
    // one goes on. From here each way out must give the slot back: the failed allocation below
    // does so, and otherwise the completion routine.
    if (InterlockedCompareExchange(&port->ImmediateCharsInFlight, 1, 0) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    KlsiImmediateCharRequest *request =
        (KlsiImmediateCharRequest *)AllocatePortPool(sizeof(KlsiImmediateCharRequest), SERIAL_POOL_TAG);
    if (request == NULL) {
        InterlockedExchange(&port->ImmediateCharsInFlight, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->Port = port;
    request->Packet[0] = 1;
    request->Packet[KLSI_PACKET_HEADER] = *(PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    // The whole packet is sent although it carries one data byte; the count in its header tells
    // the chip how much is data. Transfer flags of zero mean the OUT direction.
    UsbBuildInterruptOrBulkTransferRequest(&request->Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           pipe->PipeHandle, request->Packet, NULL, KLSI_PACKET_SIZE, 0, NULL);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = &request->Urb;
    // Called for success, error and cancellation, since this routine is what frees the request and
    // releases the slot.
    IoSetCompletionRoutine(Irp, KlsiImmediateCharComplete, request, TRUE, TRUE, TRUE);
    *CompleteNow = 0;
    // Marked before the IRP is passed down, as it may already be completed when IoCallDriver
    // returns. That obliges this function to return STATUS_PENDING whatever the lower driver
    // answers; the real result arrives through the completion routine.
    IoMarkIrpPending(Irp);
    IoCallDriver(port->Device->LowerDeviceObject, Irp);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// The data path.

BOOLEAN KlsiSetupReceive(PortContext *Port, PURB Urb)
{
    // Two packets of a 64-byte pipe make 128 bytes, cut to the buffer's real size so that the
    // transfer cannot run past it. The pipe must exist here; KlsiEnlargePacketBuffer fails the
    // class open without one.
    ULONG length = Port->BulkInPipe->MaximumPacketSize * KLSI_RECEIVE_PACKETS;
    if (length > Port->PacketBufferSize) {
        length = Port->PacketBufferSize;
    }
    Urb->UrbBulkOrInterruptTransfer.TransferBuffer = Port->PacketBuffer;
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
    Port->PacketsRequested = KLSI_RECEIVE_PACKETS;
    return TRUE;
}

// A transfer is a run of packets, each with its own count; the data of all
// of them are gathered at the front of the buffer. A count that does not fit
// its packet drops the whole transfer and stops reception with a pipe reset.
NTSTATUS KlsiParseReceive(PortContext *Port, PUCHAR Data, ULONG Length, PUCHAR *OutData, PULONG OutLength,
                          ULONG Reserved)
{
    ULONG packetSize = Port->BulkInPipe != NULL ? Port->BulkInPipe->MaximumPacketSize : 0;
    // Counts the full packets, plus one when the length is an exact multiple, and asks for a pipe
    // reset if the sum is odd. With 64-byte packets, 30 bytes give 0 and 64 give 2, so no reset; 0
    // bytes and 100 bytes give 1 and request it. The data are parsed either way.
    if (packetSize != 0 && Length / packetSize < KLSI_RECEIVE_PACKETS) {
        ULONG packets = Length / packetSize + (Length % packetSize == 0 ? 1 : 0);
        if (packets < KLSI_RECEIVE_PACKETS && ((packets ^ KLSI_RECEIVE_PACKETS) & 1) != 0) {
            Port->ReceivePipeResetPending = 1;
        }
    }
    *OutData = Data;
    *OutLength = 0;
    ULONG gathered = 0;
    for (ULONG offset = 0; offset < Length; offset += KLSI_PACKET_SIZE) {
        ULONG segment = Length - offset < KLSI_PACKET_SIZE ? Length - offset : KLSI_PACKET_SIZE;
        // A tail too short for a header gets MAXULONG, which fails the first comparison below.
        // That also keeps the subtraction in the second from being evaluated, where it would wrap
        // around.
        ULONG count = segment >= KLSI_PACKET_HEADER ? ReadCount(Data + offset) : MAXULONG;
        if (count > KLSI_PACKET_DATA || count > segment - KLSI_PACKET_HEADER) {
            Port->ReceivePipeResetPending = 1;
            return STATUS_UNSUCCESSFUL;
        }
        // Source and target may overlap, so this has to be a move. The write position stays behind
        // the read position, so no unread packet is overwritten. With two-byte headers, counts of
        // 62 and 5 put the second packet's data at offset 62 and give 67 bytes.
        RtlMoveMemory(Data + gathered, Data + offset + KLSI_PACKET_HEADER, count);
        gathered += count;
    }
    *OutLength = gathered;
    return STATUS_SUCCESS;
}

NTSTATUS KlsiFrameTransmit(PortContext *Port, PIRP WriteIrp, PURB Urb, PUCHAR Data, ULONG Length)
{
    KlsiPortRecord *record = KlsiRecordOf(Port);
    if (record == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // There is one framing buffer per port, so a new write must not be framed while an earlier
    // transfer is still using it.
    PUCHAR packets = record->TransmitPackets;
    // A write longer than the limit is only partly framed. KlsiCountTransmitted later reports just
    // the data bytes that were in the transfer.
    ULONG left = Length < KLSI_TRANSMIT_DATA_LIMIT ? Length : KLSI_TRANSMIT_DATA_LIMIT;
    ULONG framed = 0;
    while (left != 0) {
        ULONG count = left < KLSI_PACKET_DATA ? left : KLSI_PACKET_DATA;
        PUCHAR packet = packets + framed;
        packet[0] = (UCHAR)count;
        packet[1] = 0;
        RtlCopyMemory(packet + KLSI_PACKET_HEADER, Data, count);
        // Packets go out at full size, so the unused tail is cleared; otherwise bytes of an
        // earlier write still in the buffer would be sent along. 100 data bytes become packets of
        // 62 and 38, 128 bytes on the wire.
        RtlZeroMemory(packet + KLSI_PACKET_HEADER + count, KLSI_PACKET_DATA - count);
        Data += count;
        left -= count;
        framed += KLSI_PACKET_SIZE;
    }
    Urb->UrbBulkOrInterruptTransfer.TransferBuffer = packets;
    Urb->UrbBulkOrInterruptTransfer.TransferBufferLength = framed;
    return STATUS_SUCCESS;
}

// The data bytes among the bytes a transfer carried, from the counts of the
// packets that went out. The stack below is trusted no further than the
// buffer it was given.
static ULONG KlsiDataBytesSent(const UCHAR *Packets, ULONG Sent)
{
    if (Packets == NULL) {
        return 0;
    }
    if (Sent > KLSI_TRANSMIT_BUFFER_SIZE) {
        Sent = KLSI_TRANSMIT_BUFFER_SIZE;
    }
    ULONG data = 0;
    for (ULONG offset = 0; offset < Sent; offset += KLSI_PACKET_SIZE) {
        ULONG segment = Sent - offset < KLSI_PACKET_SIZE ? Sent - offset : KLSI_PACKET_SIZE;
        if (segment <= KLSI_PACKET_HEADER) {
            continue;
        }
        ULONG count = ReadCount(Packets + offset);
        ULONG room = segment - KLSI_PACKET_HEADER;
        // A packet cut short counts only what fitted. With counts 62 and 38, 128 bytes sent give
        // 100 data bytes, while 70 bytes sent give 62 plus 4, since only 4 bytes followed the
        // second header.
        data += count < room ? count : room;
    }
    return data;
}

ULONG KlsiCountTransmitted(PortContext *Port, PIRP WriteIrp, PURB Urb)
{
    WriteIrp->IoStatus.Information = 0;
    ULONG data = 0;
    for (PURB urb = Urb; urb != NULL; urb = urb->UrbBulkOrInterruptTransfer.UrbLink) {
        USBD_STATUS status = urb->UrbHeader.Status;
        Port->LastTransmitStatus = status;
        // Added before the status is tested, so the data a failed URB did carry are counted. URBs
        // linked after it are not visited.
        data += KlsiDataBytesSent((const UCHAR *)urb->UrbBulkOrInterruptTransfer.TransferBuffer,
                                  urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
        if (!USBD_SUCCESS(status)) {
            break;
        }
    }
    // The writer is told data bytes, not framed bytes: 100 for a transfer of 128.
    WriteIrp->IoStatus.Information = data;
    return data;
}

// ---------------------------------------------------------------------------
// The tables.

// The shared table with the chip's own handlers in place; filled at attach,
// always with the same entries.
static SerialIoctlHandler KlsiIoctlTable[SERIAL_IOCTL_COUNT];

// The table is indexed by an IOCTL's function code - 1.
#define KLSI_IOCTL_INDEX(code) ((((code) >> 2) & 0xFFFu) - 1u)

struct KlsiIoctlEntry {
    ULONG Code;
    SerialIoctlHandler Handler;
};

// Codes not listed here keep the shared table's handler. The set and clear codes of a line share
// one handler, which tells them apart by the code in the IRP.
static const KlsiIoctlEntry KlsiIoctlReplacements[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, KlsiSetBaudRate},
    {IOCTL_SERIAL_SET_LINE_CONTROL, KlsiSetLineControl},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, KlsiImmediateChar},
    {IOCTL_SERIAL_SET_DTR, KlsiSetDtr},
    {IOCTL_SERIAL_CLR_DTR, KlsiSetDtr},
    {IOCTL_SERIAL_SET_RTS, KlsiSetRts},
    {IOCTL_SERIAL_CLR_RTS, KlsiSetRts},
    {IOCTL_SERIAL_SET_HANDFLOW, KlsiSetHandflow},
    {IOCTL_SERIAL_GET_MODEMSTATUS, KlsiGetModemStatus},
    {IOCTL_SERIAL_GET_PROPERTIES, KlsiGetProperties},
};

static VOID KlsiFillIoctlTable(VOID)
{
    for (ULONG i = 0; i < SERIAL_IOCTL_COUNT; ++i) {
        KlsiIoctlTable[i] = OfflineIoctlTable[i];
    }
    // Must follow the copy above, which would otherwise overwrite the chip's handlers. The index
    // has to match SerialIoctlIndex in the dispatcher: IOCTL_SERIAL_SET_BAUD_RATE has function
    // code 1 and lands at index 0.
    for (ULONG i = 0; i < sizeof(KlsiIoctlReplacements) / sizeof(KlsiIoctlReplacements[0]); ++i) {
        KlsiIoctlTable[KLSI_IOCTL_INDEX(KlsiIoctlReplacements[i].Code)] = KlsiIoctlReplacements[i].Handler;
    }
}

// ---------------------------------------------------------------------------
// Binding.

NTSTATUS KlsiProbe(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting)
{
    // Without a setting the interface shape is not judged, and only the device parameter below can
    // refuse the match.
    if (Setting != NULL) {
        PUSB_INTERFACE_DESCRIPTOR descriptor = Setting->InterfaceDescriptor;
        if (descriptor == NULL || Setting->NumberOfEndpoints < KLSI_MINIMUM_ENDPOINTS) {
            return STATUS_UNSUCCESSFUL;
        }
        // Class and subclass are judged separately, and each may be 0 or 0xFF, so a mixed pair
        // also passes.
        if ((descriptor->bInterfaceClass != 0 && descriptor->bInterfaceClass != KLSI_SUBCLASS_VENDOR) ||
            (descriptor->bInterfaceSubClass != 0 && descriptor->bInterfaceSubClass != KLSI_SUBCLASS_VENDOR)) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    const PortContext *port = (const PortContext *)Context->DriverRecord;
    if (port != NULL && port->Parameters != NULL) {
        const DeviceParameterRecord *row = &port->Parameters->Rows[PortParamKlsiProtocol];
        // A missing parameter means no objection; only one that is present with a value other than
        // 1 refuses the device.
        if (row->Present && row->Value != KLSI_EXPECTED_PROTOCOL_VALUE) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS KlsiAttach(DeviceContext *Context, const InterfaceBinding *Entry, AltSettingNode *Setting)
{
    PortContext *port = (PortContext *)Context->DriverRecord;
    if (Setting == NULL || port == NULL || Setting->InterfaceDescriptor == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PURB urb = (PURB)AllocatePortPool(sizeof(URB), SERIAL_POOL_TAG);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The old URB is given up only after the new one has been allocated, so a failure above leaves
    // the port as it was.
    if (port->TransmitUrb != NULL) {
        ExFreePool(port->TransmitUrb);
    }
    port->TransmitUrb = urb;

    KlsiPortRecord *record = (KlsiPortRecord *)AllocatePortPool(sizeof(KlsiPortRecord), SERIAL_POOL_TAG);
    PUCHAR packets = record != NULL ? (PUCHAR)AllocatePortPool(KLSI_TRANSMIT_BUFFER_SIZE, SERIAL_POOL_TAG) : NULL;
    // One test covers both allocations, because packets is also null when the record could not be
    // allocated. The new transmit URB stays with the port even then.
    if (packets == NULL) {
        if (record != NULL) {
            ExFreePoolWithTag(record, SERIAL_POOL_TAG);
        }
        port->ProtocolData = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->TransmitPackets = packets;
    record->Setting = Setting;
    // The interface's protocol byte is the chip generation. It selects the properties and decides
    // whether open and close drive DTR.
    record->ChipProtocol = Setting->InterfaceDescriptor->bInterfaceProtocol;
    record->Properties = KlsiPropertiesFor(record->ChipProtocol);
    // Both options are stored in the record at attach, and the handlers consult only that copy, so
    // a later change to the parameter takes effect at the next attach.
    record->StrictHandflow = PortParameter(port, PortParamStrictSetHandflow) != 0;
    record->SuppressSetFlowControl = PortParameter(port, PortParamSuppressSetFlowControl) != 0;
    // Stored only when the record is complete, since the handlers take a non-null pointer as ready
    // for use. An earlier record must already have been detached, or it would be lost here.
    port->ProtocolData = record;
    KlsiFillIoctlTable();
    return STATUS_SUCCESS;
}

VOID KlsiDetach(DeviceContext *Context)
{
    PortContext *port = (PortContext *)Context->DriverRecord;
    if (port == NULL || port->ProtocolData == NULL) {
        return;
    }
    KlsiPortRecord *record = KlsiRecordOf(port);
    // The packet buffer goes first because its only pointer is in the record. The transmit URB is
    // not freed here: it stays with the port, and the next attach replaces it.
    if (record->TransmitPackets != NULL) {
        ExFreePoolWithTag(record->TransmitPackets, SERIAL_POOL_TAG);
    }
    ExFreePoolWithTag(record, SERIAL_POOL_TAG);
    // Makes a second detach harmless and lets the IOCTL handlers that test the record answer
    // STATUS_INVALID_DEVICE_STATE until the next attach.
    port->ProtocolData = NULL;
}

// The initialisers are positional, so their order must follow SerialProtocol exactly, null entries
// included. DispatchDeviceControl checks an index against the count here before it reads the
// table.
const SerialProtocol KlsiSerialProtocol = {
    SERIAL_PROTOCOL_BEGIN_WORD,
    KlsiIoctlTable,
    SERIAL_IOCTL_COUNT,
    NULL,
    KlsiStart,
    NULL,
    KlsiClassOpen,
    KlsiClassClose,
    KlsiSetupReceive,
    KlsiParseReceive,
    NULL,
    KlsiFrameTransmit,
    KlsiCountTransmitted,
    BindDataPipes,
    OpenReceive,
    StartReceive,
    HasReceiveRoom,
    RestartReceive,
    TQMODEM_KillRxIrp,
    NULL,
    SERIAL_PROTOCOL_END_WORD,
};
