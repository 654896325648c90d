// String descriptors, read in the language the caller asks for when the
// device offers it, else in the device's first language.
#include "configuration.h"
#include "framework_internal.h"

// Reads a string descriptor into a pool buffer, choosing the language from what the device offers.
// GetStringDescriptor makes up to three reads through ReadValidString, which clears the shared
// buffer, sends the request with ReadStringDescriptorUrb and checks the form of the reply. A
// returned buffer belongs to the caller, who must free it; on failure it is freed here and NULL
// comes back.
static const USHORT LANGUAGE_LIST_INDEX = 0;
static const USHORT ANY_LANGUAGE = 0xFFFF;

static BOOLEAN IsValidStringReply(const UCHAR *Buffer, ULONG Length)
{
    // A whole reply is as long as its first byte states, and even, since it is 2 bytes plus UTF-16
    // units: two such units give 2 + 4 = 6.
    return Length >= 2 && Length == Buffer[0] && (Length & 1) == 0 && Buffer[1] == USB_STRING_DESCRIPTOR_TYPE;
}

static NTSTATUS ReadValidString(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PUCHAR Buffer,
                                BOOLEAN *Valid)
{
    ULONG length = 0;
    RtlZeroMemory(Buffer, STRING_DESCRIPTOR_BUFFER_SIZE);
    NTSTATUS status = ReadStringDescriptorUrb(DeviceObject, Index, LanguageId, Buffer, &length);
    *Valid = NT_SUCCESS(status) && IsValidStringReply(Buffer, length);
    return status;
}

NTSTATUS ReadStringDescriptorUrb(PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId, PUCHAR Buffer,
                                 PULONG Length)
{
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Length != NULL) {
        *Length = 0;
    }
    PURB urb = (PURB)AllocateZeroedPool(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), FRAMEWORK_POOL_TAG);
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, Index,
                                 LanguageId, Buffer, NULL, STRING_DESCRIPTOR_BUFFER_SIZE, NULL);
    NTSTATUS status = TQUSB_CallUSBD_UnStall(DeviceObject, urb);
    if (Length != NULL) {
        // The length is capped at the buffer size, so callers can take it as a count of bytes
        // inside Buffer.
        ULONG returned = urb->UrbControlDescriptorRequest.TransferBufferLength;
        *Length = returned < STRING_DESCRIPTOR_BUFFER_SIZE ? returned : STRING_DESCRIPTOR_BUFFER_SIZE;
    }
    ExFreePool(urb);
    return status;
}

PUCHAR GetStringDescriptor(NTSTATUS *Status, PDEVICE_OBJECT DeviceObject, UCHAR Index, USHORT LanguageId)
{
    NTSTATUS local;
    NTSTATUS *result = Status != NULL ? Status : &local;
    PUCHAR buffer = (PUCHAR)AllocateZeroedPool(STRING_DESCRIPTOR_BUFFER_SIZE, FRAMEWORK_POOL_TAG);
    if (buffer == NULL) {
        *result = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    BOOLEAN valid;
    BOOLEAN wantAny = FALSE;

    if (LanguageId == 0 || LanguageId == ANY_LANGUAGE) {
        *result = ReadValidString(DeviceObject, Index, LanguageId, buffer, &valid);
        if (valid) {
            return buffer;
        }
        // The caller named no particular language, so the search below is skipped and the first
        // one listed is taken.
        wantAny = TRUE;
    }

    USHORT language = 0;
    *result = ReadValidString(DeviceObject, (UCHAR)LANGUAGE_LIST_INDEX, 0, buffer, &valid);
    // Without a readable list the string is still tried, with language 0.
    if (!valid) {
        *result = STATUS_SUCCESS;
    } else {
        // A list whose first byte is 6 holds (6 - 2) / 2 = 2 language IDs, low byte first: 0x09,
        // 0x04 is 0x0409.
        ULONG count = (buffer[0] - 2) / 2;
        const UCHAR *list = buffer + 2;
        BOOLEAN found = FALSE;
        for (ULONG entry = 0; entry < count && !wantAny; entry++) {
            if ((USHORT)(list[2 * entry] | (list[2 * entry + 1] << 8)) == LanguageId) {
                found = TRUE;
                break;
            }
        }
        if (found) {
            language = LanguageId;
        } else if (count > 0) {
            language = (USHORT)(list[0] | (list[1] << 8));
        }
    }

    *result = ReadValidString(DeviceObject, Index, language, buffer, &valid);
    if (!valid) {
        ExFreePool(buffer);
        *result = STATUS_UNSUCCESSFUL;
        return NULL;
    }
    *result = STATUS_SUCCESS;
    return buffer;
}
