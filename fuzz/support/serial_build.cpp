// The serial driver as the fuzz targets build it: the shared serial sources
// (linked in with the target, like the framework) with this constant data in
// place of a product build's. It binds every device protocol the driver set
// has, the MDLM function first (its class is the narrower one), then the CDC
// ACM modem, the KLSI converter and the vendor USB-UART, so that one build
// takes whatever function an input describes.
#include "cdc_class_object.h"
#include "klsi_protocol.h"
#include "mdlm_protocol.h"
#include "vendor_uart_protocol.h"

const WCHAR SerialDeviceNameTemplate[] = L"\\Device\\tq58fuzzser###";
const WCHAR SerialLinkNameTemplate[] = L"\\DosDevices\\tq58fuzzser###";

// The high-speed serial function's MDLM GUID, which the seeds carry.
const UCHAR MdlmFunctionGuid[MDLM_GUID_LENGTH] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                                  0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};

const InterfaceBinding SerialInterfaceBindings[] = {
    {&MdlmInterfaceClass, &MdlmSerialProtocol, NULL, NULL, NULL, {NULL, NULL, NULL}},
    {&CdcInterfaceClass, &CdcAcmSerialProtocol, NULL, NULL, NULL, {NULL, NULL, NULL}},
    {&PlainInterfaceClass, &KlsiSerialProtocol, KlsiProbe, KlsiAttach, KlsiDetach, {NULL, NULL, NULL}},
    {&PlainInterfaceClass,
     &VendorUartSerialProtocol,
     VendorUartProbe,
     VendorUartAttach,
     VendorUartDetach,
     {NULL, NULL, NULL}},
    {NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL}},
};

static const GUID *const NoClasses[] = {NULL};
static const PersonalityInterfaceList NoInterfaces = {0, NoClasses};
const DriverInfo SerialDriverInfo = {DRIVER_INFO_BEGIN_WORD, &NoInterfaces, DRIVER_INFO_END_WORD};
