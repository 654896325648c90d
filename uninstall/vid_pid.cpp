#include "vid_pid.h"

#include "device_list.h"

static BOOL ReadFourHexDigits(const char *text, ULONG *value)
{
    ULONG result = 0;
    for (int index = 0; index < 4; ++index) {
        ULONG digit = HexDigitValue(text[index]);
        if (digit > 15)
            return FALSE;
        result = (result << 4) | digit;
    }
    *value = result;
    return TRUE;
}

BOOL ReadVidPidEntry(const char *entry, ULONG *vendor, ULONG *product, BOOL *hasProduct)
{
    if (entry == NULL)
        return FALSE;
    size_t length = strlen(entry);
    if (length != 4 && length != 9)
        return FALSE;
    if (!ReadFourHexDigits(entry, vendor))
        return FALSE;
    *product = 0;
    *hasProduct = FALSE;
    if (length == 4)
        return TRUE;
    if (entry[4] != '/' || !ReadFourHexDigits(entry + 5, product))
        return FALSE;
    *hasProduct = TRUE;
    return TRUE;
}

BOOL IsValidVidPidEntry(const char *entry)
{
    ULONG vendor = 0, product = 0;
    BOOL hasProduct = FALSE;
    return ReadVidPidEntry(entry, &vendor, &product, &hasProduct);
}
