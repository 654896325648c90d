// Configuration descriptors in the form the rest of the system works on: the
// rewrite of a descriptor read from the device, and the walkers over a
// configuration's descriptors. Every length in a descriptor comes from the
// device, so no walk trusts one that runs past wTotalLength or cannot step.
#include "configuration.h"
#include "framework_internal.h"

// Produces an adjusted copy of a configuration descriptor and searches such descriptors by
// stepping from one bLength to the next. The rewrite appends the input piece by piece to a buffer
// that can grow, adding placeholder interfaces and filler endpoints and changing some interrupt
// intervals on the way. During the rewrite the buffer's wTotalLength holds its capacity and the
// used length is counted separately; the two are reconciled only at the end. Rewrite and walkers
// share one bounds check, DescriptorAt, and the interface searches are built on
// NextDescriptorOfType, which resumes after the position it is given.
static const UCHAR FillerEndpoint[7] = {
    0x07, USB_ENDPOINT_DESCRIPTOR_TYPE, FILLER_ENDPOINT_ADDRESS, USB_ENDPOINT_TYPE_BULK, 0x10, 0x00, 0x00};

// Growth comes in multiples of this, so several small insertions can share one reallocation.
static const ULONG DESCRIPTOR_GROWTH_STEP = 64;
static const ULONG MAXIMUM_DESCRIPTOR_LENGTH = 0xFFFF;

// A missing context or driver gives 0 instead of an error, which lets the rewrite run without a
// context.
static LONG OsVersionOf(DeviceContext *Context)
{
    return (Context != NULL && Context->Driver != NULL) ? Context->Driver->OsVersion : 0;
}

// The descriptor at Offset when it lies wholly inside Total bytes and can be
// stepped over; null otherwise.
static const USB_COMMON_DESCRIPTOR *DescriptorAt(const UCHAR *Base, ULONG Total, ULONG Offset)
{
    // Both header bytes must be inside before bLength may be read: with a total of 34, offset 33
    // is refused.
    if (Offset + sizeof(USB_COMMON_DESCRIPTOR) > Total) {
        return NULL;
    }
    const USB_COMMON_DESCRIPTOR *descriptor = (const USB_COMMON_DESCRIPTOR *)(Base + Offset);
    // A bLength of 0 would keep a walk on the same spot forever. An end exactly at the total is
    // accepted: at offset 25 of 34, length 9 fits and 10 does not.
    if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || Offset + descriptor->bLength > Total) {
        return NULL;
    }
    return descriptor;
}

// Whether the input has an interface descriptor with this number: with
// alternate setting 0 when FirstSettingOnly is set, with any setting
// otherwise. A malformed tail ends the search; the rewrite itself rejects it.
static BOOLEAN HasInterfaceDescriptor(const USB_CONFIGURATION_DESCRIPTOR *Input, ULONG InterfaceNumber,
                                      BOOLEAN FirstSettingOnly)
{
    const UCHAR *base = (const UCHAR *)Input;
    ULONG total = Input->wTotalLength;
    // Starts at the header's own bLength, since a device may send a header longer than the
    // standard nine bytes.
    for (ULONG offset = Input->bLength;;) {
        const USB_COMMON_DESCRIPTOR *descriptor = DescriptorAt(base, total, offset);
        if (descriptor == NULL) {
            return FALSE;
        }
        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            descriptor->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            const USB_INTERFACE_DESCRIPTOR *interfaceDescriptor = (const USB_INTERFACE_DESCRIPTOR *)descriptor;
            if (interfaceDescriptor->bInterfaceNumber == InterfaceNumber &&
                (!FirstSettingOnly || interfaceDescriptor->bAlternateSetting == 0)) {
                return TRUE;
            }
        }
        offset += descriptor->bLength;
    }
}

// The number of bytes copied is taken from the first byte, so Bytes must begin with a descriptor's
// correct bLength.
static NTSTATUS AppendBytes(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG RunningLength, const UCHAR *Bytes)
{
    return AppendToDescriptorBuffer(Buffer, RunningLength, (const USB_COMMON_DESCRIPTOR *)Bytes);
}

// Setting 0 of a missing interface number: no endpoints, and the class,
// subclass and protocol that mark a placeholder.
static NTSTATUS AppendPlaceholderInterface(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG RunningLength,
                                           ULONG InterfaceNumber)
{
    USB_INTERFACE_DESCRIPTOR placeholder;
    RtlZeroMemory(&placeholder, sizeof(placeholder));
    placeholder.bLength = sizeof(USB_INTERFACE_DESCRIPTOR);
    placeholder.bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE;
    placeholder.bInterfaceNumber = (UCHAR)InterfaceNumber;
    placeholder.bInterfaceClass = PLACEHOLDER_INTERFACE_CLASS;
    placeholder.bInterfaceSubClass = PLACEHOLDER_INTERFACE_SUBCLASS;
    placeholder.bInterfaceProtocol = PLACEHOLDER_INTERFACE_PROTOCOL;
    return AppendBytes(Buffer, RunningLength, (const UCHAR *)&placeholder);
}

// On entry wTotalLength of the buffer is its capacity and RunningLength the bytes in use. Growing
// frees the old block and changes *Buffer, so callers must not keep pointers into it, and
// Descriptor must not lie inside it. On failure both values are unchanged and the caller still
// owns the buffer.
NTSTATUS AppendToDescriptorBuffer(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG RunningLength,
                                  const USB_COMMON_DESCRIPTOR *Descriptor)
{
    if (Buffer == NULL || *Buffer == NULL || RunningLength == NULL || Descriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    ULONG capacity = (*Buffer)->wTotalLength;
    ULONG needed = *RunningLength + Descriptor->bLength;
    // The result must stay describable by its own 16-bit wTotalLength.
    if (needed > MAXIMUM_DESCRIPTOR_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }

    if (needed > capacity) {
        // With capacity 100 and 109 bytes needed, the shortfall of 9 rounds up to 64 and the new
        // capacity is 164.
        ULONG grown = capacity + (ULONG)ALIGN_UP_BY(needed - capacity, DESCRIPTOR_GROWTH_STEP);
        // The cap still leaves room, because needed was checked against the same limit: capacity
        // 65500 with 65530 needed would grow to 65564 and is cut to 65535.
        if (grown > MAXIMUM_DESCRIPTOR_LENGTH) {
            grown = MAXIMUM_DESCRIPTOR_LENGTH;
        }
        PUCHAR larger = (PUCHAR)AllocateZeroedPool(grown, FRAMEWORK_STRING_POOL_TAG);
        if (larger == NULL) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The copied header still carries the old capacity, which is why wTotalLength is set again
        // after the copy.
        RtlCopyMemory(larger, *Buffer, *RunningLength);
        ExFreePool(*Buffer);
        *Buffer = (PUSB_CONFIGURATION_DESCRIPTOR)larger;
        (*Buffer)->wTotalLength = (USHORT)grown;
    }

    RtlCopyMemory((PUCHAR)*Buffer + *RunningLength, Descriptor, Descriptor->bLength);
    *RunningLength = needed;
    return STATUS_SUCCESS;
}

// On success the caller owns *Output and must free it. A malformed descriptor anywhere in the
// input rejects the whole input, and a failure during the rewrite frees the partial copy and
// leaves *Output null. The input is never changed.
NTSTATUS RewriteConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Output, DeviceContext *Context,
                                        const USB_CONFIGURATION_DESCRIPTOR *Input, UCHAR PlaceholderMode)
{
    if (Output == NULL || Input == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Output = NULL;
    if (Input->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        Input->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        Input->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
        return STATUS_INVALID_PARAMETER;
    }

    const LONG osVersion = OsVersionOf(Context);
    const ULONG minimumInterval = Context != NULL ? Context->MinimumInterruptInterval : 0;
    const UCHAR *base = (const UCHAR *)Input;
    const ULONG total = Input->wTotalLength;

    // This capacity is enough for a plain copy; only inserted interfaces or endpoints can make the
    // buffer grow.
    PUSB_CONFIGURATION_DESCRIPTOR out = (PUSB_CONFIGURATION_DESCRIPTOR)AllocateZeroedPool(total, FRAMEWORK_POOL_TAG);
    if (out == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(out, Input, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    // Only the nine standard bytes are kept, so the output's own walk must
    // step by nine.
    out->bLength = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    out->wTotalLength = (USHORT)total; // the capacity while the rewrite runs
    ULONG length = sizeof(USB_CONFIGURATION_DESCRIPTOR);

    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN fillerPending = FALSE;
    // One more than the highest interface number whose setting 0 has been handled in placeholder
    // mode.
    ULONG nextExpectedInterface = 0;
    // bLength is a single byte, so the longest possible descriptor fits.
    UCHAR copy[255];

    // Landing exactly on the total ends the walk normally, but a single stray byte after the last
    // descriptor makes DescriptorAt fail and the input is rejected.
    for (ULONG offset = Input->bLength; offset < total && NT_SUCCESS(status);) {
        const USB_COMMON_DESCRIPTOR *descriptor = DescriptorAt(base, total, offset);
        if (descriptor == NULL) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const UCHAR *bytes = (const UCHAR *)descriptor;

        if (descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            const USB_INTERFACE_DESCRIPTOR *interfaceDescriptor = (const USB_INTERFACE_DESCRIPTOR *)descriptor;
            // The filler waits until the next interface so that other descriptors following the
            // empty interface stay directly behind it. It must go out before any placeholder,
            // since an endpoint belongs to the interface that precedes it.
            if (fillerPending) {
                status = AppendBytes(&out, &length, FillerEndpoint);
                fillerPending = FALSE;
                if (!NT_SUCCESS(status)) {
                    break;
                }
            }
            // Only an interface's first setting moves the expected number on:
            // an interface that exists only with a later setting still gets
            // its placeholder.
            if (PlaceholderMode && interfaceDescriptor->bAlternateSetting == 0 &&
                interfaceDescriptor->bInterfaceNumber >= nextExpectedInterface) {
                // For interfaces 0 and 3, reaching 3 with 1 expected adds placeholders 1 and 2,
                // raises bNumInterfaces from 2 to 4 and makes 4 the next expected number.
                for (ULONG missing = nextExpectedInterface; missing < interfaceDescriptor->bInterfaceNumber;
                     missing++) {
                    // The number may appear further on, since interfaces need not be in order: 2,
                    // 0, 1 gets no placeholders.
                    if (HasInterfaceDescriptor(Input, missing, TRUE)) {
                        continue;
                    }
                    status = AppendPlaceholderInterface(&out, &length, missing);
                    if (!NT_SUCCESS(status)) {
                        break;
                    }
                    // bNumInterfaces already counts an interface that exists
                    // with a later setting only.
                    if (!HasInterfaceDescriptor(Input, missing, FALSE)) {
                        out->bNumInterfaces++;
                    }
                }
                // The break above leaves only the inner loop, so the failure has to be tested
                // again to stop the walk.
                if (!NT_SUCCESS(status)) {
                    break;
                }
                nextExpectedInterface = (ULONG)interfaceDescriptor->bInterfaceNumber + 1;
            }
            // The count becomes 1 to agree with the one filler endpoint that will follow. This
            // applies to every alternate setting without endpoints, not just to setting 0.
            if (osVersion == OS_VERSION_LEGACY && interfaceDescriptor->bNumEndpoints == 0) {
                RtlCopyMemory(copy, bytes, descriptor->bLength);
                ((PUSB_INTERFACE_DESCRIPTOR)copy)->bNumEndpoints = 1;
                status = AppendBytes(&out, &length, copy);
                fillerPending = TRUE;
            } else {
                status = AppendToDescriptorBuffer(&out, &length, descriptor);
            }
        } else if (descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   descriptor->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                   (((const USB_ENDPOINT_DESCRIPTOR *)descriptor)->bmAttributes & USB_ENDPOINT_TYPE_MASK) ==
                       USB_ENDPOINT_TYPE_INTERRUPT) {
            const USB_ENDPOINT_DESCRIPTOR *endpoint = (const USB_ENDPOINT_DESCRIPTOR *)descriptor;
            RtlCopyMemory(copy, bytes, descriptor->bLength);
            PUSB_ENDPOINT_DESCRIPTOR rewritten = (PUSB_ENDPOINT_DESCRIPTOR)copy;
            // The minimum applies only between the two version bounds, both included, and 0 turns
            // it off. A minimum of 4 turns an interval of 1 into 4 and leaves 8 alone.
            if (osVersion == OS_VERSION_LEGACY && endpoint->bInterval == 1) {
                rewritten->bInterval = 2;
            } else if (minimumInterval != 0 && osVersion >= OS_VERSION_INTERRUPT_INTERVAL_FIRST &&
                       osVersion <= OS_VERSION_INTERRUPT_INTERVAL_LAST && endpoint->bInterval < minimumInterval) {
                rewritten->bInterval = (UCHAR)minimumInterval;
            }
            status = AppendBytes(&out, &length, copy);
        } else {
            // Everything else passes through byte for byte, including an interrupt endpoint too
            // short to hold bInterval.
            status = AppendToDescriptorBuffer(&out, &length, descriptor);
        }
        // Steps by the input's length, whatever was inserted into the output.
        offset += descriptor->bLength;
    }

    // An empty interface at the end of the input has no following interface to trigger its filler.
    if (NT_SUCCESS(status) && fillerPending) {
        status = AppendBytes(&out, &length, FillerEndpoint);
    }

    if (!NT_SUCCESS(status)) {
        // The append helper keeps out up to date when it moves the buffer, so this frees the
        // current block.
        ExFreePool(out);
        return status;
    }
    // From here on wTotalLength is the real length, as the walkers expect; the allocation behind
    // it may be larger.
    out->wTotalLength = (USHORT)length;
    *Output = out;
    return STATUS_SUCCESS;
}

// Returns the first match after Position, never the descriptor at Position itself, so passing back
// the last result continues the search. A null Position starts at the configuration header, and a
// negative type matches any descriptor. Position must point to the start of a descriptor in the
// same buffer.
PUSB_COMMON_DESCRIPTOR NextDescriptorOfType(const USB_CONFIGURATION_DESCRIPTOR *Configuration, const VOID *Position,
                                            LONG DescriptorType)
{
    if (Configuration == NULL || Configuration->bLength <= 8 ||
        Configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return NULL;
    }
    const UCHAR *base = (const UCHAR *)Configuration;
    const ULONG total = Configuration->wTotalLength;
    const UCHAR *start = Position != NULL ? (const UCHAR *)Position : base;
    // Tested before the offset is narrowed to 32 bits, so a pointer outside the configuration
    // cannot turn into a plausible offset.
    if (start < base || (ULONG_PTR)(start - base) >= total) {
        return NULL;
    }

    ULONG offset = (ULONG)(start - base);
    // The header's length was checked above; whether it runs past the total shows at the first
    // step, where DescriptorAt returns null.
    const USB_COMMON_DESCRIPTOR *current =
        offset == 0 ? (const USB_COMMON_DESCRIPTOR *)base : DescriptorAt(base, total, offset);
    if (current == NULL || current->bLength <= 1) {
        return NULL;
    }
    for (;;) {
        offset += current->bLength;
        current = DescriptorAt(base, total, offset);
        if (current == NULL) {
            return NULL;
        }
        if (DescriptorType < 0 || current->bDescriptorType == (ULONG)DescriptorType) {
            return (PUSB_COMMON_DESCRIPTOR)current;
        }
    }
}

// A negative number or setting matches any value, so passing a number with -1 and feeding back
// each result visits all alternate settings of that interface.
PUSB_INTERFACE_DESCRIPTOR NextInterfaceDescriptor(const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                                  const VOID *Position, LONG InterfaceNumber, LONG AlternateSetting)
{
    const VOID *current = Position;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR found = NextDescriptorOfType(Configuration, current, USB_INTERFACE_DESCRIPTOR_TYPE);
        // An interface descriptor shorter than nine bytes ends the search rather than being
        // skipped, because the fields compared below are only read from a full one.
        if (found == NULL || found->bLength <= 8) {
            return NULL;
        }
        PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor = (PUSB_INTERFACE_DESCRIPTOR)found;
        if ((InterfaceNumber < 0 || interfaceDescriptor->bInterfaceNumber == (ULONG)InterfaceNumber) &&
            (AlternateSetting < 0 || interfaceDescriptor->bAlternateSetting == (ULONG)AlternateSetting)) {
            return interfaceDescriptor;
        }
        current = found;
    }
}

// Searches from Position up to the next interface descriptor. Another alternate setting of the
// same interface also ends it, so results belong to exactly one setting when Position is an
// interface descriptor. With a null Position it covers what lies between the header and the first
// interface.
PUSB_COMMON_DESCRIPTOR FindDescriptorInInterface(const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                                 const VOID *Position, LONG DescriptorType, LONG DescriptorSubtype)
{
    const VOID *current = Position;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR found = NextDescriptorOfType(Configuration, current, -1);
        // This test comes before the type comparison, so asking for the interface type always
        // gives null.
        if (found == NULL || found->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            return NULL;
        }
        BOOLEAN typeMatches = DescriptorType < 0 || found->bDescriptorType == (ULONG)DescriptorType;
        // The subtype is the third byte of the descriptor, so one of only two bytes can match only
        // when any subtype is accepted. For an endpoint that byte is its address.
        BOOLEAN subtypeMatches =
            DescriptorSubtype < 0 || (found->bLength >= 3 && ((const UCHAR *)found)[2] == (ULONG)DescriptorSubtype);
        if (typeMatches && subtypeMatches) {
            return found;
        }
        current = found;
    }
}
