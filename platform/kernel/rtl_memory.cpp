// Memory routines of the Rtl family that are not macros.
#include "kernel_api.h"

NTKERNELAPI SIZE_T RtlCompareMemory(const void *Source1, const void *Source2, SIZE_T Length)
{
    // The count of leading bytes that match, as the kernel reports it.
    const UCHAR *a = static_cast<const UCHAR *>(Source1);
    const UCHAR *b = static_cast<const UCHAR *>(Source2);
    SIZE_T matching = 0;
    while (matching < Length && a[matching] == b[matching])
        ++matching;
    return matching;
}
