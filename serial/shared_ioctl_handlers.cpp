// The IOCTL_SERIAL_* handlers that answer from the port's own state without
// talking to the device, the modem-status update with its delta bits and
// events, the port's properties and the SERIAL_BAUD_* and line-setting flag
// mappings. Every length an application gives is checked before the buffer
// is touched; a refused request changes nothing. Ends with the table every
// protocol's table starts from.
#include "serial_internal.h"

// Must equal the number of rows below, because both lookups over the table run to this count.
#define BAUD_FLAG_COUNT 19
#define SETTABLE_PARAMS 0x7Fu
// Bits 0 to 18 (0x7FFFF) cover the 19 rates of the table below, and 0x10000000 is
// SERIAL_BAUD_USER, so default properties also admit rates that are not in the table.
#define SETTABLE_BAUD 0x1007FFFFu
// The flags for 5, 6, 7 and 8 data bits. The 16-bit flag lies outside this mask, so
// SerialSetLineControl refuses a word length of 16 although WordLengthToFlag knows it.
#define SETTABLE_DATA 0x000Fu
// One word for two settings: 0x0007 holds the three stop-bit flags and 0x1F00 the five parity
// flags.
#define SETTABLE_STOP_PARITY 0x1F07u
#define PROVIDER_CAPABILITIES 0xFFu
#define COMMPROP_VERSION 2

struct BaudFlag {
    ULONG Rate;
    ULONG Flag;
};

// The searches compare for equality row by row, so the rows need no sorting; 57600 may stand after
// 115200.
static const BaudFlag BaudFlags[BAUD_FLAG_COUNT] = {
    {75, SERIAL_BAUD_075},      {110, SERIAL_BAUD_110},       {134, SERIAL_BAUD_134_5},   {150, SERIAL_BAUD_150},
    {300, SERIAL_BAUD_300},     {600, SERIAL_BAUD_600},       {1200, SERIAL_BAUD_1200},   {1800, SERIAL_BAUD_1800},
    {2400, SERIAL_BAUD_2400},   {4800, SERIAL_BAUD_4800},     {7200, SERIAL_BAUD_7200},   {9600, SERIAL_BAUD_9600},
    {14400, SERIAL_BAUD_14400}, {19200, SERIAL_BAUD_19200},   {38400, SERIAL_BAUD_38400}, {56000, SERIAL_BAUD_56K},
    {128000, SERIAL_BAUD_128K}, {115200, SERIAL_BAUD_115200}, {57600, SERIAL_BAUD_57600},
};

// A rate without a flag of its own comes back as SERIAL_BAUD_USER, never as 0: 9600 gives
// SERIAL_BAUD_9600 and 10000 gives SERIAL_BAUD_USER. VendorUartSetBaudRate relies on this to
// consult its refused-rate list for custom rates alone.
ULONG BaudToFlag(ULONG Rate)
{
    for (ULONG i = 0; i < BAUD_FLAG_COUNT; ++i) {
        if (BaudFlags[i].Rate == Rate) {
            return BaudFlags[i].Flag;
        }
    }
    return SERIAL_BAUD_USER;
}

// 0 means the length has no flag. Callers AND the result with a mask of settable lengths, so an
// unknown length fails that test without a check of its own.
ULONG WordLengthToFlag(ULONG Bits)
{
    switch (Bits) {
    case 5:
        return SERIAL_DATABITS_5;
    case 6:
        return SERIAL_DATABITS_6;
    case 7:
        return SERIAL_DATABITS_7;
    case 8:
        return SERIAL_DATABITS_8;
    case 16:
        return SERIAL_DATABITS_16;
    default:
        return 0;
    }
}

ULONG ParityToFlag(ULONG Parity)
{
    static const ULONG flags[] = {SERIAL_PARITY_NONE, SERIAL_PARITY_ODD, SERIAL_PARITY_EVEN, SERIAL_PARITY_MARK,
                                  SERIAL_PARITY_SPACE};
    // The parity value is the index, so the array must keep the order none, odd, even, mark,
    // space. The value is unsigned, which makes this one comparison enough to stay inside the
    // array; 5 and above give 0, which no settable mask can match.
    return Parity <= SPACE_PARITY ? flags[Parity] : 0;
}

ULONG StopBitsToFlag(ULONG StopBits)
{
    static const ULONG flags[] = {SERIAL_STOPBITS_10, SERIAL_STOPBITS_15, SERIAL_STOPBITS_20};
    // Indexed as for parity: 0 is one stop bit, 1 is one and a half, 2 is two. Larger values give
    // 0 and so fail the callers' mask test.
    return StopBits <= STOP_BITS_2 ? flags[StopBits] : 0;
}

// The mask alone decides; the two ignored parameters have no effect. A listed rate needs its own
// bit in the mask and an unlisted one needs SERIAL_BAUD_USER: with the default mask both 9600 and
// 10000 pass, while a mask without the user bit refuses 10000.
NTSTATUS CheckBaudAgainstMask(PVOID Ignored, ULONG Rate, ULONG Ignored2, ULONG Mask)
{
    // VendorUartSetBaudRate divides its clock by the rate after this check, so a rate of 0 must
    // not get through.
    if (Rate == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < BAUD_FLAG_COUNT; ++i) {
        // Applies only when the mask is exactly one table flag, whose rate is then a ceiling. A
        // mask of several flags equals no row and goes straight to the bit test below.
        if (BaudFlags[i].Flag == Mask && Rate > BaudFlags[i].Rate) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return (Mask & BaudToFlag(Rate)) != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The buffer must hold at least SERIAL_COMMPROP_LENGTH bytes; nothing here checks it. Besides
// answering SerialGetProperties, these values stand in when a vendor device gives no usable
// properties, and its baud and line-control handlers then test against these masks. Narrowing a
// mask therefore makes those handlers refuse settings as well.
VOID GetDefaultProperties(PortContext *Port, PSERIAL_COMMPROP Properties)
{
    // Fields not set below, such as the maximum queue sizes, are reported as 0, and nothing left
    // over in the buffer reaches the application.
    RtlZeroMemory(Properties, SERIAL_COMMPROP_LENGTH);
    Properties->PacketLength = SERIAL_COMMPROP_LENGTH;
    Properties->PacketVersion = COMMPROP_VERSION;
    Properties->ServiceMask = SERIAL_SP_SERIALCOMM;
    Properties->MaxBaud = SERIAL_BAUD_USER;
    Properties->ProvSubType = SERIAL_SP_RS232;
    Properties->ProvCapabilities = PROVIDER_CAPABILITIES;
    Properties->SettableParams = SETTABLE_PARAMS;
    Properties->SettableBaud = SETTABLE_BAUD;
    Properties->SettableData = SETTABLE_DATA;
    Properties->SettableStopParity = SETTABLE_STOP_PARITY;
    Properties->CurrentRxQueue = Port->RingSize;
}

// An event needs both its bit in the wait mask and its delta bit in the status. A line that is
// merely on, without having changed, raises nothing.
static ULONG ModemEvents(ULONG Status, ULONG Mask)
{
    ULONG events = 0;
    if ((Mask & SERIAL_EV_CTS) != 0 && (Status & MODEM_STATUS_DELTA_CTS) != 0) {
        events |= SERIAL_EV_CTS;
    }
    if ((Mask & SERIAL_EV_DSR) != 0 && (Status & MODEM_STATUS_DELTA_DSR) != 0) {
        events |= SERIAL_EV_DSR;
    }
    if ((Mask & SERIAL_EV_RING) != 0 && (Status & MODEM_STATUS_DELTA_RI) != 0) {
        events |= SERIAL_EV_RING;
    }
    if ((Mask & SERIAL_EV_RLSD) != 0 && (Status & MODEM_STATUS_DELTA_DCD) != 0) {
        events |= SERIAL_EV_RLSD;
    }
    return events;
}

// Takes the current line bits and works out the delta bits itself. Each delta bit sits four places
// below its line bit. With 0x10 stored and 0x30 arriving, the difference is 0x20 and 0x32 is
// stored and returned. If 0x30 arrives again, the difference is 0, so 0x30 is stored: the old
// delta bit goes and no event is raised.
UCHAR UpdateModemStatus(PDEVICE_OBJECT DeviceObject, ULONG Ignored, UCHAR NewStatus)
{
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    ULONG old = port->PreviousModemStatus;
    ULONG stored = NewStatus;
    BOOLEAN changed = FALSE;
    // The stored word may still hold delta bits from the last change, so this can be true although
    // no line moved. That pass clears the deltas, and only a real line difference sets changed.
    if (NewStatus != old) {
        ULONG differ = (old ^ NewStatus) & MODEM_STATUS_LINES;
        stored = (NewStatus & MODEM_STATUS_LINES) | (differ >> 4);
        port->PreviousModemStatus = stored;
        port->ModemStatus = stored;
        changed = differ != 0;
    }
    // The wait mask is read under the same lock as the status change, so both belong to the same
    // moment; the events are then worked out from these local copies.
    ULONG mask = port->WaitMask;
    KeReleaseSpinLock(&port->Lock, irql);
    if (changed && mask != 0) {
        ULONG events = ModemEvents(stored, mask);
        if (events != 0) {
            ReportSerialEvents(port, events, FALSE);
        }
    }
    return (UCHAR)stored;
}

// ---------------------------------------------------------------------------
// The handlers.

static PVOID SystemBufferOf(PIRP Irp)
{
    return Irp->AssociatedIrp.SystemBuffer;
}

// Does not check the output length, so the caller must have done that first. Information tells the
// I/O manager how many bytes of the system buffer to copy back to the application.
static NTSTATUS ReturnBytes(PIRP Irp, const VOID *Source, ULONG Length)
{
    RtlCopyMemory(SystemBufferOf(Irp), Source, Length);
    Irp->IoStatus.Information = Length;
    return STATUS_SUCCESS;
}

// Answers with a copy of one setting of the port, taken under the port lock.
static NTSTATUS ReturnPortSetting(PDEVICE_OBJECT DeviceObject, PIRP Irp, const VOID *Setting, ULONG Length)
{
    if (OutputLengthOf(Irp) < Length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    // Setting points into the port itself. Without the lock, a setter running at the same time
    // could leave the caller with a structure that is half old and half new.
    KeAcquireSpinLock(&port->Lock, &irql);
    RtlCopyMemory(SystemBufferOf(Irp), Setting, Length);
    KeReleaseSpinLock(&port->Lock, irql);
    Irp->IoStatus.Information = Length;
    return STATUS_SUCCESS;
}

// Stores any rate except 0, listed or not, for SerialGetBaudRate to return. CompleteNow stays as
// the caller set it, as in the other handlers here; a handler that sends the IRP to the device
// clears it instead.
NTSTATUS SerialSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_BAUD_RATE)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG rate = ((PSERIAL_BAUD_RATE)SystemBufferOf(Irp))->BaudRate;
    if (rate == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    port->BaudRate = rate;
    KeReleaseSpinLock(&port->Lock, irql);
    return STATUS_SUCCESS;
}

// The request is accepted but the sizes are not used: the receive ring keeps its size, and
// GetDefaultProperties goes on reporting that.
NTSTATUS SerialSetQueueSize(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return InputLengthOf(Irp) < sizeof(SERIAL_QUEUE_SIZE) ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

NTSTATUS SerialSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_LINE_CONTROL)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    SERIAL_LINE_CONTROL line = *(PSERIAL_LINE_CONTROL)SystemBufferOf(Irp);
    ULONG dataFlag = WordLengthToFlag(line.WordLength);
    ULONG parityFlag = ParityToFlag(line.Parity);
    ULONG stopFlag = StopBitsToFlag(line.StopBits);
    // All three settings must pass before any is stored, so a bad parity cannot leave a new word
    // length behind. This also limits the word length to 5 to 8, which the shift below depends on.
    if ((dataFlag & SETTABLE_DATA) == 0 || (parityFlag & SETTABLE_STOP_PARITY) == 0 ||
        (stopFlag & SETTABLE_STOP_PARITY) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    port->WordLength = line.WordLength;
    port->StopBits = line.StopBits;
    port->Parity = line.Parity;
    // Ones for the data bits in use: 7 bits give (1 << 7) - 1 = 0x7F and 8 bits give 0xFF. With
    // masking off the mask is 0xFF for every length.
    port->DataMask = port->DataMaskingOff != 0 ? 0xFF : (UCHAR)((1u << line.WordLength) - 1);
    KeReleaseSpinLock(&port->Lock, irql);
    return STATUS_SUCCESS;
}

// Word must be a field of this same port, since it is this port's lock that guards the
// read-modify-write. Without it, two handlers changing different bits of one word could lose one
// of the changes.
static VOID SetPortBits(PortContext *Port, ULONG *Word, ULONG Bits, BOOLEAN On)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->Lock, &irql);
    if (On) {
        *Word |= Bits;
    } else {
        *Word &= ~Bits;
    }
    KeReleaseSpinLock(&Port->Lock, irql);
}

// Fills both the break-on and the break-off slot of the table, so the IOCTL code tells them apart.
// The hold bit shows up in the comm status as SERIAL_TX_WAITING_ON_BREAK.
NTSTATUS SerialSetBreak(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    SetPortBits(port, &port->TransmitHolding, TX_HOLD_BREAK, IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_BREAK_ON);
    return STATUS_SUCCESS;
}

// Only counts the character as transmitted; its value is not read. The count is raised with an
// interlocked operation because the port lock is not held.
NTSTATUS SerialImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(UCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    InterlockedIncrement((LONG volatile *)&port->Statistics.TransmittedCount);
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_TIMEOUTS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    SERIAL_TIMEOUTS timeouts = *(PSERIAL_TIMEOUTS)SystemBufferOf(Irp);
    // Only all three at MAXULONG together are refused. MAXULONG in the interval and multiplier
    // with a smaller constant is a valid setting and is stored.
    if (timeouts.ReadIntervalTimeout == MAXULONG && timeouts.ReadTotalTimeoutMultiplier == MAXULONG &&
        timeouts.ReadTotalTimeoutConstant == MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    port->Timeouts = timeouts;
    KeReleaseSpinLock(&port->Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetTimeouts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return ReturnPortSetting(DeviceObject, Irp, &GetPortContext(DeviceObject)->Timeouts, sizeof(SERIAL_TIMEOUTS));
}

NTSTATUS SerialSetDtr(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    // In handshake mode the line belongs to flow control, so an application may not set or clear
    // it by hand.
    if ((port->Handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
        return STATUS_INVALID_PARAMETER;
    }
    SetPortBits(port, &port->ModemControl, SERIAL_DTR_STATE, IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_DTR);
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    // RTS has two automatic modes, handshake and transmit toggle, and manual changes are refused
    // in both.
    ULONG rts = port->Handflow.FlowReplace & SERIAL_RTS_MASK;
    if (rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE) {
        return STATUS_INVALID_PARAMETER;
    }
    SetPortBits(port, &port->ModemControl, SERIAL_RTS_STATE, IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_RTS);
    return STATUS_SUCCESS;
}

NTSTATUS SerialSetXonXoff(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    PortContext *port = GetPortContext(DeviceObject);
    // Set XOFF raises the hold and set XON clears it; HoldReasons reports it as waiting for XON.
    SetPortBits(port, &port->TransmitHolding, TX_HOLD_XOFF, IoctlCodeOf(Irp) == IOCTL_SERIAL_SET_XOFF);
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return ReturnPortSetting(DeviceObject, Irp, &GetPortContext(DeviceObject)->BaudRate, sizeof(SERIAL_BAUD_RATE));
}

// The port keeps these as three separate fields, so ReturnPortSetting cannot copy them. They are
// gathered under one lock so that the answer never mixes two settings.
NTSTATUS SerialGetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(SERIAL_LINE_CONTROL)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    // The initialiser follows the member order of SERIAL_LINE_CONTROL: stop bits, parity, word
    // length.
    SERIAL_LINE_CONTROL line = {port->StopBits, port->Parity, port->WordLength};
    KeReleaseSpinLock(&port->Lock, irql);
    return ReturnBytes(Irp, &line, sizeof(line));
}

NTSTATUS SerialGetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return ReturnPortSetting(DeviceObject, Irp, &GetPortContext(DeviceObject)->SpecialChars, sizeof(SERIAL_CHARS));
}

NTSTATUS SerialSetChars(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_CHARS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    SERIAL_CHARS chars = *(PSERIAL_CHARS)SystemBufferOf(Irp);
    PortContext *port = GetPortContext(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    UCHAR escape = port->EscapeChar;
    // An escape character of 0 means none is set. Otherwise it must differ from XON and XOFF, or
    // the same byte in the data would have two meanings. The test and the store share one hold of
    // the lock.
    if (escape != 0 && (escape == chars.XonChar || escape == chars.XoffChar)) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        port->SpecialChars = chars;
    }
    KeReleaseSpinLock(&port->Lock, irql);
    return status;
}

NTSTATUS SerialGetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return ReturnPortSetting(DeviceObject, Irp, &GetPortContext(DeviceObject)->Handflow, sizeof(SERIAL_HANDFLOW));
}

// Checks everything before storing, then sets the DTR and RTS states the new modes imply along
// with the handshake itself. VendorUartSetHandflow calls this first and sends the setting to the
// device only if it succeeds.
NTSTATUS SerialSetHandflow(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_HANDFLOW)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    SERIAL_HANDFLOW handflow = *(PSERIAL_HANDFLOW)SystemBufferOf(Irp);
    PortContext *port = GetPortContext(DeviceObject);
    // The last test refuses both DTR mode bits at once: control and handshake are alternatives.
    if ((handflow.ControlHandShake & SERIAL_CONTROL_INVALID) != 0 ||
        (handflow.FlowReplace & SERIAL_FLOW_INVALID) != 0 ||
        (handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) {
        return STATUS_INVALID_PARAMETER;
    }
    // The limits are signed. Negatives must go before the casts below, and they are refused even
    // when the heuristic lifts the ring-size bound.
    if (handflow.XonLimit < 0 || handflow.XoffLimit < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A limit equal to the ring size still passes; with a ring of 4096, 4096 is accepted and 4097
    // refused unless limits are unbounded.
    if (((ULONG)handflow.XonLimit > port->RingSize || (ULONG)handflow.XoffLimit > port->RingSize) &&
        (port->XonXoffHeuristics & XONXOFF_LIMITS_UNBOUNDED) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG dtr = handflow.ControlHandShake & SERIAL_DTR_MASK;
    ULONG rts = handflow.FlowReplace & SERIAL_RTS_MASK;
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    // Error-character replacement and an active escape character exclude each other, so this
    // combination leaves both the lines and the handshake untouched.
    if (port->EscapeChar != 0 && (handflow.FlowReplace & SERIAL_ERROR_CHAR) != 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        if (dtr == SERIAL_DTR_CONTROL || dtr == SERIAL_DTR_HANDSHAKE) {
            port->ModemControl |= SERIAL_DTR_STATE;
        } else {
            port->ModemControl &= ~SERIAL_DTR_STATE;
        }
        // Any RTS mode other than 0 turns the line on, including handshake and transmit toggle.
        if (rts != 0) {
            port->ModemControl |= SERIAL_RTS_STATE;
        } else {
            port->ModemControl &= ~SERIAL_RTS_STATE;
        }
        port->Handflow = handflow;
    }
    KeReleaseSpinLock(&port->Lock, irql);
    return status;
}

NTSTATUS SerialGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    UCHAR lines = (UCHAR)(port->ModemStatus & MODEM_STATUS_LINES);
    KeReleaseSpinLock(&port->Lock, irql);
    // The lock has to be released before this call, because UpdateModemStatus takes the same spin
    // lock and a spin lock cannot be acquired twice by its holder.
    ULONG status = UpdateModemStatus(DeviceObject, 0, lines);
    return ReturnBytes(Irp, &status, sizeof(status));
}

// Translates the port's internal hold bits into the SERIAL_TX_* and SERIAL_RX_* reasons. Several
// may be set at once. It takes no lock itself, so the caller must hold the port lock for the two
// words to match.
static ULONG HoldReasons(const PortContext *Port)
{
    ULONG reasons = 0;
    if ((Port->TransmitHolding & TX_HOLD_CTS) != 0) {
        reasons |= SERIAL_TX_WAITING_FOR_CTS;
    }
    if ((Port->TransmitHolding & TX_HOLD_DSR) != 0) {
        reasons |= SERIAL_TX_WAITING_FOR_DSR;
    }
    if ((Port->TransmitHolding & TX_HOLD_DCD) != 0) {
        reasons |= SERIAL_TX_WAITING_FOR_DCD;
    }
    if ((Port->TransmitHolding & TX_HOLD_XOFF) != 0) {
        reasons |= SERIAL_TX_WAITING_FOR_XON;
    }
    if ((Port->TransmitHolding & TX_HOLD_BREAK) != 0) {
        reasons |= SERIAL_TX_WAITING_ON_BREAK;
    }
    if ((Port->ReceiveHolding & RX_HOLD_DSR) != 0) {
        reasons |= SERIAL_RX_WAITING_FOR_DSR;
    }
    // Kept in the receive word but reported as a transmit reason: the port has sent XOFF and
    // transmission waits on that.
    if ((Port->ReceiveHolding & RX_HOLD_XOFF_SENT) != 0) {
        reasons |= SERIAL_TX_WAITING_XOFF_SENT;
    }
    return reasons;
}

// Reading has a side effect: the errors are handed over once and then cleared.
// VendorUartCommStatusDone also calls this after the device's reply and merges the reply into this
// answer.
NTSTATUS SerialGetCommStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(SERIAL_STATUS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    SERIAL_STATUS status;
    // The whole structure is copied to the application, so padding and fields not set below, such
    // as EofReceived, must not carry stack contents.
    RtlZeroMemory(&status, sizeof(status));
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    // Read and clear happen under one lock, so an error recorded under that lock in between cannot
    // be lost.
    status.Errors = port->ErrorWord;
    port->ErrorWord = 0;
    status.AmountInInQueue = RingFill(port);
    port->DataSeenAtLastCommStatus = status.AmountInInQueue;
    status.AmountInOutQueue = port->CharactersQueued;
    // Takes off what the current write has already sent: 100 characters queued with 30 sent are
    // reported as 70. The comparison keeps the unsigned subtraction from wrapping to a huge count.
    if (port->CurrentWrite != NULL && port->WriteLengthRemaining != 0 &&
        port->WriteBytesSent <= status.AmountInOutQueue) {
        status.AmountInOutQueue -= port->WriteBytesSent;
    }
    status.WaitForImmediate = port->ImmediateCharsInFlight != 0;
    status.HoldReasons = HoldReasons(port);
    KeReleaseSpinLock(&port->Lock, irql);
    return ReturnBytes(Irp, &status, sizeof(status));
}

// Only the request is checked: the counter is signed and must be at least 1. No counting is
// started here.
NTSTATUS SerialXoffCounter(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(SERIAL_XOFF_COUNTER)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return ((PSERIAL_XOFF_COUNTER)SystemBufferOf(Irp))->Counter <= 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

// Needs room for the full SERIAL_COMMPROP_LENGTH, because GetDefaultProperties zeroes and fills
// that many bytes without a check of its own.
NTSTATUS SerialGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < SERIAL_COMMPROP_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    GetDefaultProperties(GetPortContext(DeviceObject), (PSERIAL_COMMPROP)SystemBufferOf(Irp));
    Irp->IoStatus.Information = SERIAL_COMMPROP_LENGTH;
    return STATUS_SUCCESS;
}

NTSTATUS SerialGetDtrRts(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PortContext *port = GetPortContext(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->Lock, &irql);
    // Comes from ModemControl, the outputs the port last set, and not from ModemStatus, which
    // holds the input lines.
    ULONG lines = port->ModemControl & (SERIAL_DTR_STATE | SERIAL_RTS_STATE);
    KeReleaseSpinLock(&port->Lock, irql);
    return ReturnBytes(Irp, &lines, sizeof(lines));
}

NTSTATUS SerialLsrMstInsert(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (InputLengthOf(Irp) < sizeof(UCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (SystemBufferOf(Irp) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // SerialSetChars and SerialSetHandflow test against this character from now on; storing 0
    // turns the escape off and lifts their restrictions.
    GetPortContext(DeviceObject)->EscapeChar = *(PUCHAR)SystemBufferOf(Irp);
    return STATUS_SUCCESS;
}

NTSTATUS SerialConfigSize(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // A size of 0 goes with SerialCommConfig, which supports neither reading nor writing a
    // configuration.
    ULONG size = 0;
    return ReturnBytes(Irp, &size, sizeof(size));
}

NTSTATUS SerialCommConfig(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS SerialGetStats(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    if (OutputLengthOf(Irp) < sizeof(SERIALPERF_STATS)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return ReturnBytes(Irp, &GetPortContext(DeviceObject)->Statistics, sizeof(SERIALPERF_STATS));
}

// Needs no length check, since it neither reads nor writes the request's buffer.
NTSTATUS SerialClearStats(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow)
{
    RtlZeroMemory(&GetPortContext(DeviceObject)->Statistics, sizeof(SERIALPERF_STATS));
    return STATUS_SUCCESS;
}

// Indexed by function code - 1.
SerialIoctlHandler OfflineIoctlTable[SERIAL_IOCTL_COUNT] = {
    SerialSetBaudRate,
    SerialSetQueueSize,
    SerialSetLineControl,
    SerialSetBreak,
    SerialSetBreak,
    SerialImmediateChar,
    SerialSetTimeouts,
    SerialGetTimeouts,
    SerialSetDtr,
    SerialSetDtr,
    NullHook,
    SerialSetRts,
    SerialSetRts,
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
    SerialSetHandflow,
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
