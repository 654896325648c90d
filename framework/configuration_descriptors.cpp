// Configuration descriptors in the form the rest of the system works on: the
// rewrite of a descriptor read from the device, and the walkers over a
// configuration's descriptors. Every length in a descriptor comes from the
// device, so no walk trusts one that runs past wTotalLength or cannot step.
#include "configuration.h"
#include "framework_internal.h"

namespace {

const UCHAR FillerEndpoint[7] = {0x07, USB_ENDPOINT_DESCRIPTOR_TYPE, FILLER_ENDPOINT_ADDRESS, USB_ENDPOINT_TYPE_BULK,
                                 0x10, 0x00, 0x00};

const ULONG DescriptorGrowthStep = 64;
const ULONG MaximumDescriptorLength = 0xFFFF;

LONG OsVersionOf(DeviceContext *Context)
{
    return (Context != NULL && Context->Driver != NULL) ? Context->Driver->OsVersion : 0;
}

// The descriptor at Offset when it lies wholly inside Total bytes and can be
// stepped over; null otherwise.
const USB_COMMON_DESCRIPTOR *DescriptorAt(const UCHAR *Base, ULONG Total, ULONG Offset)
{
    if (Offset + sizeof(USB_COMMON_DESCRIPTOR) > Total)
        return NULL;
    const USB_COMMON_DESCRIPTOR *Descriptor = (const USB_COMMON_DESCRIPTOR *)(Base + Offset);
    if (Descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || Offset + Descriptor->bLength > Total)
        return NULL;
    return Descriptor;
}

// Whether the input has an interface descriptor with this number and
// alternate setting 0. A malformed tail ends the search; the rewrite itself
// rejects it.
BOOLEAN HasFirstSetting(const USB_CONFIGURATION_DESCRIPTOR *Input, ULONG InterfaceNumber)
{
    const UCHAR *Base = (const UCHAR *)Input;
    ULONG Total = Input->wTotalLength;
    for (ULONG Offset = Input->bLength;;) {
        const USB_COMMON_DESCRIPTOR *Descriptor = DescriptorAt(Base, Total, Offset);
        if (Descriptor == NULL)
            return FALSE;
        if (Descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            Descriptor->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            const USB_INTERFACE_DESCRIPTOR *Interface = (const USB_INTERFACE_DESCRIPTOR *)Descriptor;
            if (Interface->bInterfaceNumber == InterfaceNumber && Interface->bAlternateSetting == 0)
                return TRUE;
        }
        Offset += Descriptor->bLength;
    }
}

NTSTATUS AppendBytes(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG RunningLength, const UCHAR *Bytes)
{
    return AppendToDescriptorBuffer(Buffer, RunningLength, (const USB_COMMON_DESCRIPTOR *)Bytes);
}

} // namespace

NTSTATUS AppendToDescriptorBuffer(PUSB_CONFIGURATION_DESCRIPTOR *Buffer, PULONG RunningLength,
                                  const USB_COMMON_DESCRIPTOR *Descriptor)
{
    if (Buffer == NULL || *Buffer == NULL || RunningLength == NULL || Descriptor == NULL)
        return STATUS_INVALID_PARAMETER;

    ULONG Capacity = (*Buffer)->wTotalLength;
    ULONG Needed = *RunningLength + Descriptor->bLength;
    // The result must stay describable by its own 16-bit wTotalLength.
    if (Needed > MaximumDescriptorLength)
        return STATUS_INVALID_PARAMETER;

    if (Needed > Capacity) {
        ULONG Grown = Capacity + (ULONG)ALIGN_UP_BY(Needed - Capacity, DescriptorGrowthStep);
        if (Grown > MaximumDescriptorLength)
            Grown = MaximumDescriptorLength;
        PUCHAR Larger = (PUCHAR)AllocateZeroedPool(Grown, FRAMEWORK_STRING_POOL_TAG);
        if (Larger == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(Larger, *Buffer, *RunningLength);
        ExFreePool(*Buffer);
        *Buffer = (PUSB_CONFIGURATION_DESCRIPTOR)Larger;
        (*Buffer)->wTotalLength = (USHORT)Grown;
    }

    RtlCopyMemory((PUCHAR)*Buffer + *RunningLength, Descriptor, Descriptor->bLength);
    *RunningLength = Needed;
    return STATUS_SUCCESS;
}

NTSTATUS RewriteConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR *Output, DeviceContext *Context,
                                        const USB_CONFIGURATION_DESCRIPTOR *Input, UCHAR PlaceholderMode)
{
    if (Output == NULL || Input == NULL)
        return STATUS_INVALID_PARAMETER;
    *Output = NULL;
    if (Input->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        Input->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        Input->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return STATUS_INVALID_PARAMETER;

    const LONG OsVersion = OsVersionOf(Context);
    const ULONG MinimumInterval = Context != NULL ? Context->MinimumInterruptInterval : 0;
    const UCHAR *Base = (const UCHAR *)Input;
    const ULONG Total = Input->wTotalLength;

    PUSB_CONFIGURATION_DESCRIPTOR Out =
        (PUSB_CONFIGURATION_DESCRIPTOR)AllocateZeroedPool(Total, FRAMEWORK_POOL_TAG);
    if (Out == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(Out, Input, sizeof(USB_CONFIGURATION_DESCRIPTOR));
    // Only the nine standard bytes are kept, so the output's own walk must
    // step by nine.
    Out->bLength = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    Out->wTotalLength = (USHORT)Total; // the capacity while the rewrite runs
    ULONG Length = sizeof(USB_CONFIGURATION_DESCRIPTOR);

    NTSTATUS Status = STATUS_SUCCESS;
    BOOLEAN FillerPending = FALSE;
    ULONG NextExpectedInterface = 0;
    UCHAR Copy[255];

    for (ULONG Offset = Input->bLength; Offset < Total && NT_SUCCESS(Status);) {
        const USB_COMMON_DESCRIPTOR *Descriptor = DescriptorAt(Base, Total, Offset);
        if (Descriptor == NULL) {
            Status = STATUS_INVALID_PARAMETER;
            break;
        }
        const UCHAR *Bytes = (const UCHAR *)Descriptor;

        if (Descriptor->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) {
            if (Descriptor->bLength < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                Status = STATUS_INVALID_PARAMETER;
                break;
            }
            const USB_INTERFACE_DESCRIPTOR *Interface = (const USB_INTERFACE_DESCRIPTOR *)Descriptor;
            if (FillerPending) {
                Status = AppendBytes(&Out, &Length, FillerEndpoint);
                FillerPending = FALSE;
                if (!NT_SUCCESS(Status))
                    break;
            }
            // Only an interface's first setting moves the expected number on:
            // an interface that exists only with a later setting still gets
            // its placeholder.
            if (PlaceholderMode && Interface->bAlternateSetting == 0 &&
                Interface->bInterfaceNumber >= NextExpectedInterface) {
                for (ULONG Missing = NextExpectedInterface; Missing < Interface->bInterfaceNumber; Missing++) {
                    if (HasFirstSetting(Input, Missing))
                        continue;
                    const UCHAR Placeholder[9] = {0x09, USB_INTERFACE_DESCRIPTOR_TYPE, (UCHAR)Missing, 0x00, 0x00,
                                                  PLACEHOLDER_INTERFACE_CLASS, PLACEHOLDER_INTERFACE_SUBCLASS,
                                                  PLACEHOLDER_INTERFACE_PROTOCOL, 0x00};
                    Status = AppendBytes(&Out, &Length, Placeholder);
                    if (!NT_SUCCESS(Status))
                        break;
                    Out->bNumInterfaces++;
                }
                if (!NT_SUCCESS(Status))
                    break;
                NextExpectedInterface = (ULONG)Interface->bInterfaceNumber + 1;
            }
            if (OsVersion == OS_VERSION_LEGACY && Interface->bNumEndpoints == 0) {
                RtlCopyMemory(Copy, Bytes, Descriptor->bLength);
                ((PUSB_INTERFACE_DESCRIPTOR)Copy)->bNumEndpoints = 1;
                Status = AppendBytes(&Out, &Length, Copy);
                FillerPending = TRUE;
            } else {
                Status = AppendToDescriptorBuffer(&Out, &Length, Descriptor);
            }
        } else if (Descriptor->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   Descriptor->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
                   (((const USB_ENDPOINT_DESCRIPTOR *)Descriptor)->bmAttributes & USB_ENDPOINT_TYPE_MASK) ==
                       USB_ENDPOINT_TYPE_INTERRUPT) {
            const USB_ENDPOINT_DESCRIPTOR *Endpoint = (const USB_ENDPOINT_DESCRIPTOR *)Descriptor;
            RtlCopyMemory(Copy, Bytes, Descriptor->bLength);
            PUSB_ENDPOINT_DESCRIPTOR Rewritten = (PUSB_ENDPOINT_DESCRIPTOR)Copy;
            if (OsVersion == OS_VERSION_LEGACY && Endpoint->bInterval == 1)
                Rewritten->bInterval = 2;
            else if (MinimumInterval != 0 && (OsVersion == 4 || OsVersion == 5) &&
                     Endpoint->bInterval < MinimumInterval)
                Rewritten->bInterval = (UCHAR)MinimumInterval;
            Status = AppendBytes(&Out, &Length, Copy);
        } else {
            Status = AppendToDescriptorBuffer(&Out, &Length, Descriptor);
        }
        Offset += Descriptor->bLength;
    }

    if (NT_SUCCESS(Status) && FillerPending)
        Status = AppendBytes(&Out, &Length, FillerEndpoint);

    if (!NT_SUCCESS(Status)) {
        ExFreePool(Out);
        return Status;
    }
    Out->wTotalLength = (USHORT)Length;
    *Output = Out;
    return STATUS_SUCCESS;
}

PUSB_COMMON_DESCRIPTOR NextDescriptorOfType(const USB_CONFIGURATION_DESCRIPTOR *Configuration, const VOID *Position,
                                            LONG DescriptorType)
{
    if (Configuration == NULL || Configuration->bLength <= 8 ||
        Configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return NULL;
    const UCHAR *Base = (const UCHAR *)Configuration;
    const ULONG Total = Configuration->wTotalLength;
    const UCHAR *Start = Position != NULL ? (const UCHAR *)Position : Base;
    if (Start < Base || (ULONG_PTR)(Start - Base) >= Total)
        return NULL;

    ULONG Offset = (ULONG)(Start - Base);
    const USB_COMMON_DESCRIPTOR *Current =
        Offset == 0 ? (const USB_COMMON_DESCRIPTOR *)Base : DescriptorAt(Base, Total, Offset);
    if (Current == NULL || Current->bLength <= 1)
        return NULL;
    for (;;) {
        Offset += Current->bLength;
        Current = DescriptorAt(Base, Total, Offset);
        if (Current == NULL)
            return NULL;
        if (DescriptorType < 0 || Current->bDescriptorType == (ULONG)DescriptorType)
            return (PUSB_COMMON_DESCRIPTOR)Current;
    }
}

PUSB_INTERFACE_DESCRIPTOR NextInterfaceDescriptor(const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                                  const VOID *Position, LONG InterfaceNumber, LONG AlternateSetting)
{
    const VOID *Current = Position;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR Found = NextDescriptorOfType(Configuration, Current, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (Found == NULL || Found->bLength <= 8)
            return NULL;
        PUSB_INTERFACE_DESCRIPTOR Interface = (PUSB_INTERFACE_DESCRIPTOR)Found;
        if ((InterfaceNumber < 0 || Interface->bInterfaceNumber == (ULONG)InterfaceNumber) &&
            (AlternateSetting < 0 || Interface->bAlternateSetting == (ULONG)AlternateSetting))
            return Interface;
        Current = Found;
    }
}

PUSB_COMMON_DESCRIPTOR FindDescriptorInInterface(const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                                 const VOID *Position, LONG DescriptorType, LONG DescriptorSubtype)
{
    const VOID *Current = Position;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR Found = NextDescriptorOfType(Configuration, Current, -1);
        if (Found == NULL || Found->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE)
            return NULL;
        BOOLEAN TypeMatches = DescriptorType < 0 || Found->bDescriptorType == (ULONG)DescriptorType;
        BOOLEAN SubtypeMatches =
            DescriptorSubtype < 0 || (Found->bLength >= 3 && ((const UCHAR *)Found)[2] == (ULONG)DescriptorSubtype);
        if (TypeMatches && SubtypeMatches)
            return Found;
        Current = Found;
    }
}
