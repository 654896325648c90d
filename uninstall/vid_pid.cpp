/*
 * Turns a VID/PID entry into numbers, accepting either the four-digit or the nine-character form.
 * The validity check runs the same parser and drops the numbers, so the two cannot disagree about
 * what is well formed.
 */
#include "vid_pid.h"

#include "device_list.h"

static BOOL ReadFourHexDigits(const char *Text, ULONG *Value)
{
    ULONG result = 0;
    for (int index = 0; index < VID_PID_DIGITS; ++index) {
        ULONG digit = HexDigitValue(Text[index]);
        if (digit == HEX_DIGIT_NONE) {
            return FALSE;
        }
        // Each digit moves the earlier ones up four bits: "1B3C" goes 0x1, 0x1B, 0x1B3, 0x1B3C.
        result = (result << 4) | digit;
    }
    *Value = result;
    return TRUE;
}

BOOL ReadVidPidEntry(const char *Entry, ULONG *Vendor, ULONG *Product, BOOL *HasProduct)
{
    if (Entry == NULL) {
        return FALSE;
    }
    size_t length = strlen(Entry);
    if (length != VID_PID_DIGITS && length != VID_PID_ENTRY_CHARS) {
        return FALSE;
    }
    // The vendor may be stored even if the product part then fails, so use the outputs only after
    // TRUE.
    if (!ReadFourHexDigits(Entry, Vendor)) {
        return FALSE;
    }
    *Product = 0;
    *HasProduct = FALSE;
    if (length == VID_PID_DIGITS) {
        return TRUE;
    }
    if (Entry[VID_PID_SEPARATOR_AT] != '/' || !ReadFourHexDigits(Entry + VID_PID_PRODUCT_AT, Product)) {
        return FALSE;
    }
    *HasProduct = TRUE;
    return TRUE;
}

BOOL IsValidVidPidEntry(const char *Entry)
{
    ULONG vendor = 0, product = 0;
    BOOL hasProduct = FALSE;
    return ReadVidPidEntry(Entry, &vendor, &product, &hasProduct);
}
