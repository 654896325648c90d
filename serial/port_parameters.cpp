// The driver-key values that configure a port (the PortParameterTable), the
// ring size they give, and the "InitialLineControl" line settings.
#include "serial_internal.h"

// Turns stored settings into a port's configuration. The table pairs each setting's wide name with
// a number and a narrow copy of the name; ComputeRingSize reads values by row index and only
// returns a size, while ApplyInitialLineControl writes line settings straight into the port. The
// array bound is PortParameterRowCount: a row too many does not compile, and a row too few leaves
// a zeroed row with null names at the end.
const DeviceParameterRow PortParameterTable[PortParameterRowCount] = {
    {L"EnableCR1146", 0, "EnableCR1146"},
    {L"DisableCR1147", 0, "DisableCR1147"},
    {L"EnableCR1147", 0, "EnableCR1147"},
    {L"DisableCR1010", 0, "DisableCR1010"},
    {L"EnableSetClearFeatureIdle", 0, "EnableSetClearFeatureIdle"},
    {L"EnableAtCmdFilter", 0, "EnableAtCmdFilter"},
    {L"AtCmdTimeOutInMs", 5000, "AtCmdTimeOutInMs"},
    {L"RingBufferHigh", 4096, "RingBufferHigh"},
    {L"Isoch_Method", 0, "Isoch_Method"},
    {L"KlsiProtocol", 0, "KlsiProtocol"},
    {L"StrictSetHandflow", 0, "StrictSetHandflow"},
    {L"SuppressSetFlowControl", 0, "SuppressSetFlowControl"},
    {L"SuppressDevicePurge", 0, "SuppressDevicePurge"},
    {L"RateLimitPurgeMS", 0, "RateLimitPurgeMS"},
    {L"SendRequestForCommStatus", 0, "SendRequestForCommStatus"},
    {L"ReceiveQueueSize", 0, "ReceiveQueueSize"},
    {L"InitialBaudRate", 1200, "InitialBaudRate"},
    {L"AllowSuspendWhileOpen", 0, "AllowSuspendWhileOpen"},
    {L"DisableCommPortRegistration", 0, "DisableCommPortRegistration"},
    {L"SuppressDataMasking", 0, "SuppressDataMasking"},
    {L"MinGetEncapsulatedSize", 1024, "MinGetEncapsulatedSize"},
    {L"WantClearFeaturePriorToClassOpen", 0, "WantClearFeaturePriorToClassOpen"},
    {L"NeedInitialTxPipeReset", 0, "NeedInitialTxPipeReset"},
    {L"EnablePurgeHeuristics", 0, "EnablePurgeHeuristics"},
    {L"EnableMdmStatusHeuristics", 0, "EnableMdmStatusHeuristics"},
    {L"EnableSurpriseRemovalHeuristics", 0, "EnableSurpriseRemovalHeuristics"},
    {L"EnableSuspendHibernateHeuristics", 0, "EnableSuspendHibernateHeuristics"},
    {L"OverrideTimeoutDelayMS", 0, "OverrideTimeoutDelayMS"},
    {L"EnableCloseProcessingHeuristics", 0, "EnableCloseProcessingHeuristics"},
    {L"EnableXonXoffProcessingHeuristics", 0, "EnableXonXoffProcessingHeuristics"},
    {L"DelaySetLinkUntilOpen", 0, "DelaySetLinkUntilOpen"},
    {L"EnableWriteHeuristics", 0, "EnableWriteHeuristics"},
    {L"EnableOpenCloseNotificationControl", 0, "EnableOpenCloseNotificationControl"},
    {L"EnableSelectiveSuspendHeuristics", 0, "EnableSelectiveSuspendHeuristics"},
    {L"EnableCR3027", 0, "EnableCR3027"},
    {L"EnableRxBulkStream", 0, "EnableRxBulkStream"},
    {L"nRxBulkStreamObjects", 2, "nRxBulkStreamObjects"},
    {L"AltModemStatus", 0, "AltModemStatus"},
    {L"OverrideDefaultPortSettings", 0, "OverrideDefaultPortSettings"},
};

// Keeps the multiplier within its two bounds whatever number was configured, so a 0 cannot reduce
// the ring to nothing.
static ULONG ClampBulkStreamObjects(ULONG Count)
{
    if (Count > BULK_STREAM_OBJECTS_MAXIMUM) {
        return BULK_STREAM_OBJECTS_MAXIMUM;
    }
    if (Count < BULK_STREAM_OBJECTS_MINIMUM) {
        return BULK_STREAM_OBJECTS_MINIMUM;
    }
    return Count;
}

// The final ring size, bulk-stream multiplier included, decided once before
// the ring is allocated so that the stored size is the buffer's size. A
// driver-key value cannot make it overflow or exceed the maximum.
ULONG ComputeRingSize(const DeviceParameterBlock *Parameters, OsVersionCode Code)
{
    const DeviceParameterRecord *queueSize = &Parameters->Rows[PortParamReceiveQueueSize];
    // The sum is done in 64 bits because the multiplication comes before the cap. A configured
    // 0x80000000 times 2 would wrap to 0 in 32 bits; here it stays 0x100000000 and is then cut to
    // the maximum.
    ULONGLONG size = IsNtFamily(Code) ? RECEIVE_RING_SIZE_NT : RECEIVE_RING_SIZE_OTHER;
    // A size below the minimum is ignored, not raised to it, so the port falls back to the default
    // of its system family, just as when the value is absent.
    if (queueSize->Present && queueSize->Value >= RECEIVE_RING_MINIMUM_SIZE) {
        size = queueSize->Value;
    }
    // Present is not tested here: the values held in the two rows decide on their own.
    if (Parameters->Rows[PortParamEnableRxBulkStream].Value != 0) {
        size *= ClampBulkStreamObjects(Parameters->Rows[PortParamNRxBulkStreamObjects].Value);
    }
    // The cap is applied after the multiplier, so it bounds the size actually allocated and not
    // just the configured part.
    if (size > RECEIVE_RING_MAXIMUM_SIZE) {
        size = RECEIVE_RING_MAXIMUM_SIZE;
    }
    return (ULONG)size;
}

// Accepts either case of the five letters. Anything else, a terminator included, returns FALSE and
// leaves Parity unwritten, so the caller must test the result first.
static BOOLEAN ParityFromLetter(WCHAR Letter, PUCHAR Parity)
{
    switch (Letter) {
    case L'N':
    case L'n':
        *Parity = NO_PARITY;
        return TRUE;
    case L'O':
    case L'o':
        *Parity = ODD_PARITY;
        return TRUE;
    case L'E':
    case L'e':
        *Parity = EVEN_PARITY;
        return TRUE;
    case L'M':
    case L'm':
        *Parity = MARK_PARITY;
        return TRUE;
    case L'S':
    case L's':
        *Parity = SPACE_PARITY;
        return TRUE;
    default:
        return FALSE;
    }
}

static BOOLEAN TextEquals(PCWSTR Text, PCWSTR Expected)
{
    while (*Text != 0 && *Text == *Expected) {
        ++Text;
        ++Expected;
    }
    // Both texts must end together. Comparing "1" with "1.5" stops at the end of the first while
    // the second still has ".5", so it is no match, and trailing characters spoil a match too.
    return *Text == 0 && *Expected == 0;
}

// Word length, parity letter and stop bits, for example 8N1; each part that
// does not parse keeps what the port has.
VOID ApplyInitialLineControl(PortContext *Port, PCWSTR Text)
{
    if (Text == NULL || Text[0] == 0) {
        return;
    }
    if (Text[0] >= L'5' && Text[0] <= L'8') {
        Port->WordLength = (UCHAR)(Text[0] - L'0');
        // The mask keeps as many low bits as a character has: 8 gives 0xFF, 7 gives 0x7F and 5
        // gives 0x1F. It has to change together with WordLength.
        Port->DataMask = (UCHAR)(0xFFu >> (8 - Port->WordLength));
    }
    UCHAR parity = 0;
    if (ParityFromLetter(Text[1], &parity)) {
        Port->Parity = parity;
    }
    // With a one-character text such as "7", index 1 is the terminator and index 2 lies past the
    // end, so the stop bits must not be looked at.
    if (Text[1] == 0) {
        return;
    }
    // The rest of the text must match in full. "7E1" gives 7 bits, even parity and one stop bit;
    // "9X2" keeps the word length and parity but still sets two stop bits; "8N3" keeps the stop
    // bits.
    PCWSTR stopBits = &Text[2];
    if (TextEquals(stopBits, L"1")) {
        Port->StopBits = STOP_BIT_1;
    } else if (TextEquals(stopBits, L"1.5")) {
        Port->StopBits = STOP_BITS_1_5;
    } else if (TextEquals(stopBits, L"2")) {
        Port->StopBits = STOP_BITS_2;
    }
}
