// A child's own view of the composite device's descriptors: the device
// descriptor with one configuration, and a configuration descriptor that
// holds only the child's function's interfaces; and the copy of an answer
// into the child's transfer buffer.
#include "bus.h"

// Answers a child's descriptor and configuration requests from stored descriptors, so that the
// child sees a device holding its own function only. One walk serves twice: without a destination
// it measures, with one it copies. BuildChildConfigDescriptor measures first to size its
// allocation and then fills it, so both passes must visit the same settings in the same order. The
// Urb handlers pass their bytes to OfferToUrb, which sets the URB's length and status around
// CopyToTransferBuffer. A descriptor type not answered here leaves with
// STATUS_MORE_PROCESSING_REQUIRED and an unchanged URB.
#define IAD_DESCRIPTOR_TYPE 0x0B
#define COMMON_DESCRIPTOR_LENGTH 2

// The length of the descriptor at Offset, or 0 when it does not lie wholly
// inside the configuration's wTotalLength.
static ULONG DescriptorLengthAt(const USB_CONFIGURATION_DESCRIPTOR *Configuration, ULONG Offset)
{
    ULONG total = Configuration->wTotalLength;
    // The length and type bytes must both lie inside before either is read; DescriptorTypeAt has
    // no check of its own and relies on this one having passed for the same offset.
    if (Offset + COMMON_DESCRIPTOR_LENGTH > total) {
        return 0;
    }
    ULONG length = ((const UCHAR *)Configuration)[Offset];
    // A length of 0 would keep the walk on the spot for good, so it ends the walk, as an overrun
    // does. With a wTotalLength of 32, a 7-byte descriptor at offset 25 passes (32) and one at
    // offset 26 does not (33).
    if (length < COMMON_DESCRIPTOR_LENGTH || Offset + length > total) {
        return 0;
    }
    return length;
}

static UCHAR DescriptorTypeAt(const USB_CONFIGURATION_DESCRIPTOR *Configuration, ULONG Offset)
{
    return ((const UCHAR *)Configuration)[Offset + 1];
}

// Copies (or, without a destination, counts) the descriptors from Start up
// to the next interface descriptor after it, or to End, leaving out the
// interface associations; returns the new position.
static ULONG CopyWithoutIads(PUCHAR Destination, ULONG Capacity, ULONG Position,
                             const USB_CONFIGURATION_DESCRIPTOR *Source, ULONG Start, BOOLEAN StopAtInterface)
{
    ULONG offset = Start;
    // Each accepted length is at least 2, so the offset grows until the data ends or is malformed.
    // Take a 9-byte configuration descriptor, an 8-byte association and an interface descriptor at
    // offset 17: a walk from 0 counts 9, skips the association, stops at 17 and returns 9.
    for (ULONG length = DescriptorLengthAt(Source, offset); length != 0; length = DescriptorLengthAt(Source, offset)) {
        UCHAR type = DescriptorTypeAt(Source, offset);
        // The block's own interface descriptor lies at Start and must not end the block; a later
        // one does, even if it is the next alternate setting of the same interface.
        if (StopAtInterface && type == USB_INTERFACE_DESCRIPTOR_TYPE && offset != Start) {
            break;
        }
        if (type != IAD_DESCRIPTOR_TYPE) {
            if (Destination != NULL) {
                CopyIntoBuffer(Destination, Capacity, Position, (const UCHAR *)Source + offset, length);
            }
            Position += length;
        }
        offset += length;
    }
    return Position;
}

// The configuration descriptor and whatever precedes the first interface
// descriptor, without interface associations.
static ULONG ConfigHeaderLength(const USB_CONFIGURATION_DESCRIPTOR *Configuration)
{
    return CopyWithoutIads(NULL, 0, 0, Configuration, 0, TRUE);
}

static ULONG InterfaceBlockLength(const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                  const USB_INTERFACE_DESCRIPTOR *Interface)
{
    ULONG start = (ULONG)((const UCHAR *)Interface - (const UCHAR *)Configuration);
    return CopyWithoutIads(NULL, 0, 0, Configuration, start, TRUE);
}

// The record's blocks (every alternate setting of its interface), then its
// sub-functions' in turn, depth first; Destination null only counts.
static ULONG AppendFunctionBlocks(PUCHAR Destination, ULONG Capacity, ULONG Position,
                                  const USB_CONFIGURATION_DESCRIPTOR *Source, FunctionRecord *Record)
{
    InterfaceNode *interfaceNode = Record->Interface;
    if (interfaceNode != NULL) {
        if (Destination != NULL) {
            // Counted once for the interface, however many alternate settings follow. Destination
            // is the start of the child's whole descriptor, not of the next block, which is why
            // the cast reaches the header.
            ++((PUSB_CONFIGURATION_DESCRIPTOR)Destination)->bNumInterfaces;
        }
        for (PLIST_ENTRY entry = interfaceNode->AltSettings.Flink; entry != &interfaceNode->AltSettings;
             entry = entry->Flink) {
            AltSettingNode *setting = CONTAINING_RECORD(entry, AltSettingNode, Link);
            // Such a setting adds nothing in either pass, which keeps the measured and the copied
            // length equal.
            if (setting->InterfaceDescriptor == NULL) {
                continue;
            }
            if (Destination == NULL) {
                Position += InterfaceBlockLength(Source, setting->InterfaceDescriptor);
                continue;
            }
            ULONG start = (ULONG)((const UCHAR *)setting->InterfaceDescriptor - (const UCHAR *)Source);
            Position = CopyWithoutIads(Destination, Capacity, Position, Source, start, TRUE);
        }
    }
    FunctionRecord *first = Record->FirstSubRecord;
    if (first != NULL) {
        FunctionRecord *sub = first;
        // Siblings form a ring, so the walk ends when it is back at the first one.
        do {
            Position = AppendFunctionBlocks(Destination, Capacity, Position, Source, sub);
            sub = sub->NextSibling;
        } while (sub != first);
    }
    return Position;
}

static ULONG FunctionBlocksLength(const USB_CONFIGURATION_DESCRIPTOR *Source, FunctionRecord *Record)
{
    return AppendFunctionBlocks(NULL, 0, 0, Source, Record);
}

// Returns a pool buffer that the caller frees with the framework tag, or NULL with the reason in
// Status. A 9-byte header and one interface with two alternate settings of 9 and 23 bytes give 41
// bytes, with bNumInterfaces 1 and wTotalLength 41.
PUSB_CONFIGURATION_DESCRIPTOR BuildChildConfigDescriptor(NTSTATUS *Status, FunctionRecord *Record)
{
    const USB_CONFIGURATION_DESCRIPTOR *source = NULL;
    if (Record != NULL && Record->Interface != NULL && Record->Interface->Owner != NULL) {
        source = Record->Interface->Owner->Descriptor;
    }
    ULONG length = source != NULL ? ConfigHeaderLength(source) + FunctionBlocksLength(source, Record) : 0;
    // A missing source has left the length at 0 and is refused here as well. The upper limit is
    // that of the 16-bit wTotalLength, in which 0x10000 would be stored as 0.
    if (length < sizeof(USB_CONFIGURATION_DESCRIPTOR) || length > 0xFFFF) {
        *Status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, length, FRAMEWORK_POOL_TAG);
    if (buffer == NULL) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    RtlZeroMemory(buffer, length);
    ULONG position = CopyWithoutIads(buffer, length, 0, source, 0, TRUE);
    PUSB_CONFIGURATION_DESCRIPTOR descriptor = (PUSB_CONFIGURATION_DESCRIPTOR)buffer;
    // The copied header still holds the whole device's interface count; AppendFunctionBlocks
    // counts up from what it finds here.
    descriptor->bNumInterfaces = 0;
    position = AppendFunctionBlocks(buffer, length, position, source, Record);
    descriptor->wTotalLength = (USHORT)position;
    *Status = STATUS_SUCCESS;
    return descriptor;
}

// An MDL that is locked, mapped or of non-paged pool (a USB transfer
// buffer's always is) is only mapped: its owner locked it and unlocks it. An
// MDL of unlocked pages is locked for the copy and unlocked after it. The
// copy never passes the MDL's byte count.
static NTSTATUS CopyToMdl(PMDL Mdl, ULONG BufferLength, PULONG TransferBufferLength, const VOID *Source,
                          ULONG SourceLength)
{
    BOOLEAN lockedHere = FALSE;
    if ((Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) {
        // MmProbeAndLockPages reports failure by raising an exception, not by a return value, so
        // its status has to be caught.
        __try {
            MmProbeAndLockPages(Mdl, KernelMode, IoWriteAccess);
            lockedHere = TRUE;
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            return GetExceptionCode();
        }
    }
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // Mapping can fail for want of system address space. The NULL then keeps
    // STATUS_INSUFFICIENT_RESOURCES and still runs through the unlock below.
    PVOID address = MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
    if (address != NULL) {
        ULONG capacity = BufferLength < MmGetMdlByteCount(Mdl) ? BufferLength : MmGetMdlByteCount(Mdl);
        *TransferBufferLength = CopyIntoBuffer(address, capacity, 0, Source, SourceLength);
        status = STATUS_SUCCESS;
    }
    if (lockedHere) {
        MmUnlockPages(Mdl);
    }
    return status;
}

NTSTATUS CopyToTransferBuffer(PVOID TransferBuffer, PMDL TransferBufferMdl, ULONG BufferLength,
                              PULONG TransferBufferLength, const VOID *Source, ULONG SourceLength)
{
    *TransferBufferLength = 0;
    if (TransferBuffer != NULL) {
        *TransferBufferLength = CopyIntoBuffer(TransferBuffer, BufferLength, 0, Source, SourceLength);
        return STATUS_SUCCESS;
    }
    // With no buffer of either kind, a request for zero bytes still succeeds, with a returned
    // length of 0.
    if (TransferBufferMdl == NULL) {
        return BufferLength == 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    return CopyToMdl(TransferBufferMdl, BufferLength, TransferBufferLength, Source, SourceLength);
}

static NTSTATUS OfferToUrb(PURB Urb, const VOID *Source, ULONG SourceLength)
{
    struct _URB_CONTROL_DESCRIPTOR_REQUEST *request = &Urb->UrbControlDescriptorRequest;
    // TransferBufferLength is both the size asked for and the count returned. The size is saved
    // first, because the field is cleared and then written through the pointer passed below.
    ULONG requested = request->TransferBufferLength;
    request->TransferBufferLength = 0;
    NTSTATUS status = CopyToTransferBuffer(request->TransferBuffer, request->TransferBufferMDL, requested,
                                           &request->TransferBufferLength, Source, SourceLength);
    Urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_REQUEST_FAILED;
    return status;
}

NTSTATUS UrbGetDescriptor(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(CompleteIrp);
    BusExtension *bus = ChildBusExtension(Child);
    UCHAR type = Urb->UrbControlDescriptorRequest.DescriptorType;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
        DeviceContext *busContext = bus->BusContext;
        const USB_DEVICE_DESCRIPTOR *device = busContext->Configuration != NULL
                                                  ? busContext->Configuration->DeviceDescriptor
                                                  : busContext->DeviceDescriptor;
        if (device == NULL) {
            Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
            return STATUS_UNSUCCESSFUL;
        }
        // The stored descriptor is shared, so the change to bNumConfigurations is made in a local
        // copy.
        USB_DEVICE_DESCRIPTOR copy = *device;
        copy.bNumConfigurations = 1;
        // A bLength below the structure's 18 bytes is honoured; a larger one must not read past
        // the copy.
        ULONG length = copy.bLength < sizeof(copy) ? copy.bLength : sizeof(copy);
        return OfferToUrb(Urb, &copy, length);
    }
    if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        NTSTATUS status;
        PUSB_CONFIGURATION_DESCRIPTOR descriptor = BuildChildConfigDescriptor(&status, ChildFunctionRecord(Child));
        if (descriptor == NULL) {
            Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
            return status;
        }
        status = OfferToUrb(Urb, descriptor, descriptor->wTotalLength);
        // The bytes are in the child's buffer by now or the copy has failed; either way the built
        // descriptor is no longer needed.
        ExFreePoolWithTag(descriptor, FRAMEWORK_POOL_TAG);
        return status;
    }
    // String and other descriptors come from the handset itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UrbGetConfiguration(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(CompleteIrp);
    FunctionRecord *record = ChildFunctionRecord(Child);
    UCHAR value = record != NULL && record->SelectedConfiguration != NULL
                      ? record->SelectedConfiguration->bConfigurationValue
                      : 0;
    // OfferToUrb uses the descriptor request's layout; a get-configuration request has its
    // transfer length, buffer and MDL at the same offsets. The value 0 is USB's answer for a
    // device that is not configured.
    return OfferToUrb(Urb, &value, sizeof(value));
}
