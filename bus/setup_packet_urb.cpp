// The control URB for a SETUP packet that the registry holds: the URB
// function follows from the packet's type, recipient and (for standard
// requests) request; the other fields from the packet.
#include "bus.h"

// Turns the fields of a SETUP packet into a filled control URB, without sending it. The request
// type and recipient pick the URB function from constant tables, and that function then decides
// which member of the URB union is written. A packet that maps to no function is refused before
// the URB is touched. Zero can mark a refusal because in the USB headers it is the
// select-configuration function, which no table here holds.
#define URB_FUNCTION_REFUSED 0

// The URB functions of one request, by recipient: device, interface,
// endpoint, other.
struct RecipientFunctions {
    // Indexed directly by the recipient bits of bmRequestType, so each initializer has to keep the
    // order device 0, interface 1, endpoint 2, other 3.
    USHORT Functions[SETUP_RECIPIENT_COUNT];
};

struct StandardRequestRow {
    UCHAR Request;
    RecipientFunctions Recipients;
};

// A request with no row, such as USB_REQUEST_SET_CONFIGURATION, is refused just like a
// URB_FUNCTION_REFUSED entry. A new row also needs a case in BuildUrbFromSetupPacket, whose
// default branch would otherwise fill it in as a class or vendor request.
static const StandardRequestRow StandardRequestTable[] = {
    {USB_REQUEST_GET_STATUS,
     {{URB_FUNCTION_GET_STATUS_FROM_DEVICE, URB_FUNCTION_GET_STATUS_FROM_INTERFACE,
       URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, URB_FUNCTION_GET_STATUS_FROM_OTHER}}},
    {USB_REQUEST_CLEAR_FEATURE,
     {{URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE,
       URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, URB_FUNCTION_CLEAR_FEATURE_TO_OTHER}}},
    {USB_REQUEST_SET_FEATURE,
     {{URB_FUNCTION_SET_FEATURE_TO_DEVICE, URB_FUNCTION_SET_FEATURE_TO_INTERFACE, URB_FUNCTION_SET_FEATURE_TO_ENDPOINT,
       URB_FUNCTION_SET_FEATURE_TO_OTHER}}},
    {USB_REQUEST_GET_DESCRIPTOR,
     {{URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, URB_FUNCTION_REFUSED, URB_FUNCTION_REFUSED, URB_FUNCTION_REFUSED}}},
    {USB_REQUEST_SET_DESCRIPTOR,
     {{URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, URB_FUNCTION_REFUSED, URB_FUNCTION_REFUSED, URB_FUNCTION_REFUSED}}},
    {USB_REQUEST_GET_CONFIGURATION,
     {{URB_FUNCTION_GET_CONFIGURATION, URB_FUNCTION_REFUSED, URB_FUNCTION_REFUSED, URB_FUNCTION_REFUSED}}},
    {USB_REQUEST_GET_INTERFACE,
     {{URB_FUNCTION_REFUSED, URB_FUNCTION_GET_INTERFACE, URB_FUNCTION_REFUSED, URB_FUNCTION_REFUSED}}},
};

static const RecipientFunctions ClassFunctions = {
    {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER}};
static const RecipientFunctions VendorFunctions = {{URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE,
                                                    URB_FUNCTION_VENDOR_ENDPOINT, URB_FUNCTION_VENDOR_OTHER}};

// For example, bmRequestType 0x81 with USB_REQUEST_GET_STATUS is standard with recipient 1 and
// gives URB_FUNCTION_GET_STATUS_FROM_INTERFACE; 0x21 is a class request with recipient 1 and gives
// URB_FUNCTION_CLASS_INTERFACE whatever bRequest holds.
static USHORT UrbFunctionOfSetup(const SetupPacketFields *Setup)
{
    ULONG recipient = Setup->bmRequestType & SETUP_RECIPIENT_MASK;
    // The recipient bits can hold reserved values beyond the array, so this test must come before
    // a table is indexed.
    if (recipient >= SETUP_RECIPIENT_COUNT) {
        return URB_FUNCTION_REFUSED;
    }
    switch (Setup->bmRequestType & SETUP_TYPE_MASK) {
    case SETUP_TYPE_STANDARD:
        for (ULONG row = 0; row < sizeof(StandardRequestTable) / sizeof(StandardRequestTable[0]); row++) {
            if (StandardRequestTable[row].Request == Setup->bRequest) {
                return StandardRequestTable[row].Recipients.Functions[recipient];
            }
        }
        return URB_FUNCTION_REFUSED;
    case SETUP_TYPE_CLASS:
        return ClassFunctions.Functions[recipient];
    case SETUP_TYPE_VENDOR:
        return VendorFunctions.Functions[recipient];
    default:
        return URB_FUNCTION_REFUSED;
    }
}

// The caller supplies Urb with room for SETUP_URB_LENGTH bytes, already zeroed, since only the
// fields named below are set. The URB keeps the Data pointer itself, so the buffer must stay valid
// until the request has finished. The transfer length comes from DataLength; wLength is not read
// here.
NTSTATUS BuildUrbFromSetupPacket(DeviceContext *Context, PURB Urb, const SetupPacketFields *Setup, PVOID Data,
                                 ULONG DataLength)
{
    if (Urb == NULL || Setup == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    USHORT function = UrbFunctionOfSetup(Setup);
    BOOLEAN in = (Setup->bmRequestType & SETUP_DIRECTION_IN) != 0;
    if (function == URB_FUNCTION_REFUSED ||
        ((function == URB_FUNCTION_GET_CONFIGURATION || function == URB_FUNCTION_GET_INTERFACE) && !in)) {
        return STATUS_INVALID_PARAMETER;
    }
    Urb->UrbHeader.Length = SETUP_URB_LENGTH;
    Urb->UrbHeader.Function = function;
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE: {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST *request = &Urb->UrbControlDescriptorRequest;
        request->TransferBuffer = Data;
        request->TransferBufferLength = DataLength;
        // wValue carries two things here: with 0x0302 the low byte gives index 2 and the high byte
        // gives type 3, a string descriptor, whose language comes from wIndex.
        request->Index = (UCHAR)(Setup->wValue & 0xFF);
        request->DescriptorType = (UCHAR)(Setup->wValue >> 8);
        request->LanguageId = Setup->wIndex;
        break;
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
        // A feature request has no data stage, so Data and DataLength are ignored.
        Urb->UrbControlFeatureRequest.FeatureSelector = Setup->wValue;
        Urb->UrbControlFeatureRequest.Index = Setup->wIndex;
        break;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        Urb->UrbControlGetStatusRequest.TransferBuffer = Data;
        Urb->UrbControlGetStatusRequest.TransferBufferLength = DataLength;
        Urb->UrbControlGetStatusRequest.Index = Setup->wIndex;
        break;
    case URB_FUNCTION_GET_CONFIGURATION:
        Urb->UrbControlGetConfigurationRequest.TransferBuffer = Data;
        Urb->UrbControlGetConfigurationRequest.TransferBufferLength = DataLength;
        break;
    case URB_FUNCTION_GET_INTERFACE:
        Urb->UrbControlGetInterfaceRequest.Interface = Setup->wIndex;
        Urb->UrbControlGetInterfaceRequest.TransferBuffer = Data;
        Urb->UrbControlGetInterfaceRequest.TransferBufferLength = DataLength;
        break;
    default: {
        // Class and vendor requests.
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST *request = &Urb->UrbControlVendorClassRequest;
        // The function code does not tell which way a class or vendor transfer goes, so the
        // packet's direction bit decides.
        request->TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT;
        request->TransferBuffer = Data;
        request->TransferBufferLength = DataLength;
        request->RequestTypeReservedBits = Setup->bmRequestType;
        request->Request = Setup->bRequest;
        request->Value = Setup->wValue;
        request->Index = Setup->wIndex;
        break;
    }
    }
    return STATUS_SUCCESS;
}
