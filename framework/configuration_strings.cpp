// String descriptors, read in the language the caller asks for when the
// device offers it, else in the device's first language.
#include "configuration.h"
#include "framework_internal.h"

namespace {

const USHORT LanguageListIndex = 0;
const USHORT AnyLanguage = 0xFFFF;

BOOLEAN IsValidStringReply(const UCHAR *Buffer, ULONG Length)
{
    return Length >= 2 && Length == Buffer[0] && (Length & 1) == 0 && Buffer[1] == USB_STRING_DESCRIPTOR_TYPE;
}

NTSTATUS ReadValidString(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PUCHAR Buffer, BOOLEAN *Valid)
{
    ULONG Length = 0;
    RtlZeroMemory(Buffer, STRING_DESCRIPTOR_BUFFER_SIZE);
    NTSTATUS Status = ReadStringDescriptorUrb(DeviceObject, Index, LanguageId, Buffer, &Length);
    *Valid = NT_SUCCESS(Status) && IsValidStringReply(Buffer, Length);
    return Status;
}

} // namespace

NTSTATUS ReadStringDescriptorUrb(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PUCHAR Buffer,
                                 PULONG Length)
{
    if (Buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    if (Length != NULL)
        *Length = 0;
    PURB Urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), FRAMEWORK_POOL_TAG);
    if (Urb == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildGetDescriptorRequest(Urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE,
                                 Index, LanguageId, Buffer, NULL, STRING_DESCRIPTOR_BUFFER_SIZE, NULL);
    NTSTATUS Status = TQUSB_CallUSBD_UnStall(DeviceObject, Urb);
    if (Length != NULL) {
        ULONG Returned = Urb->UrbControlDescriptorRequest.TransferBufferLength;
        *Length = Returned < STRING_DESCRIPTOR_BUFFER_SIZE ? Returned : STRING_DESCRIPTOR_BUFFER_SIZE;
    }
    ExFreePool(Urb);
    return Status;
}

PUCHAR GetStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId)
{
    NTSTATUS Local;
    NTSTATUS *Result = Status != NULL ? Status : &Local;
    PUCHAR Buffer = (PUCHAR)AllocateZeroedPool(STRING_DESCRIPTOR_BUFFER_SIZE, FRAMEWORK_POOL_TAG);
    if (Buffer == NULL) {
        *Result = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    BOOLEAN Valid;
    BOOLEAN WantAny = FALSE;

    if (LanguageId == 0 || LanguageId == AnyLanguage) {
        *Result = ReadValidString(DeviceObject, Index, LanguageId, Buffer, &Valid);
        if (Valid)
            return Buffer;
        WantAny = TRUE;
    }

    USHORT Language = 0;
    *Result = ReadValidString(DeviceObject, (UCHAR)LanguageListIndex, 0, Buffer, &Valid);
    if (!Valid) {
        *Result = STATUS_SUCCESS;
    } else {
        ULONG Count = (Buffer[0] - 2) / 2;
        const UCHAR *List = Buffer + 2;
        BOOLEAN Found = FALSE;
        for (ULONG Entry = 0; Entry < Count && !WantAny; Entry++) {
            if ((USHORT)(List[2 * Entry] | (List[2 * Entry + 1] << 8)) == LanguageId) {
                Found = TRUE;
                break;
            }
        }
        if (Found)
            Language = LanguageId;
        else if (Count > 0)
            Language = (USHORT)(List[0] | (List[1] << 8));
    }

    *Result = ReadValidString(DeviceObject, Index, Language, Buffer, &Valid);
    if (!Valid) {
        ExFreePool(Buffer);
        *Result = STATUS_UNSUCCESSFUL;
        return NULL;
    }
    *Result = STATUS_SUCCESS;
    return Buffer;
}
