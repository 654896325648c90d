// VID/PID entries: four hexadecimal digits of vendor ID, optionally '/' and
// four of product ID ("1B3C/0A25", "0000").
#pragma once

#include "uninstall_context.h"

// True for an entry of exactly that form.
BOOL IsValidVidPidEntry(const char *entry);
// Reads a valid entry; *hasProduct is 0 for a vendor ID alone.
BOOL ReadVidPidEntry(const char *entry, ULONG *vendor, ULONG *product, BOOL *hasProduct);
