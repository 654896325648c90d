// VID/PID entries: four hexadecimal digits of vendor ID, optionally '/' and
// four of product ID ("1B3C/0A25", "0000").
#pragma once

#include "uninstall_context.h"

#define VID_PID_DIGITS 4
// "XXXX/XXXX": the vendor digits, the '/' and the product digits.
#define VID_PID_SEPARATOR_AT VID_PID_DIGITS
#define VID_PID_PRODUCT_AT (VID_PID_DIGITS + 1)
#define VID_PID_ENTRY_CHARS (VID_PID_PRODUCT_AT + VID_PID_DIGITS)

// True for an entry of exactly that form.
BOOL IsValidVidPidEntry(const char *Entry);
// Reads a valid entry; *hasProduct is 0 for a vendor ID alone.
BOOL ReadVidPidEntry(const char *Entry, ULONG *Vendor, ULONG *Product, BOOL *HasProduct);
