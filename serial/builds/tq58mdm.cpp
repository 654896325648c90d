// The tq58mdm build of the serial port driver: the handset's modem function and the two USB-serial adapters.
#include "cdc_class_object.h"
#include "klsi_protocol.h"
#include "vendor_uart_protocol.h"

const WCHAR SerialDeviceNameTemplate[] = L"\\Device\\tq58mdm###";
const WCHAR SerialLinkNameTemplate[] = L"\\DosDevices\\tq58mdm###";

// tq58mdm binds no MDLM function.
const UCHAR MdlmFunctionGuid[MDLM_GUID_LENGTH] = {0};

// The device protocols bind here as they are added to the driver, in the
// order the first match is taken: the CDC ACM modem, the KLSI converter,
// the vendor USB-UART.
const InterfaceBinding SerialInterfaceBindings[] = {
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

static const GUID InterfaceClass0 = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};
static const GUID InterfaceClass1 = {0x6279B061, 0x1224, 0x4FFF, {0xBC, 0x83, 0x0A, 0x5B, 0x12, 0xD4, 0x5E, 0x1A}};
static const GUID InterfaceClass2 = {0x2430A4AC, 0x857D, 0x4A0E, {0x86, 0x50, 0x6D, 0x08, 0x80, 0xE1, 0x53, 0x88}};
static const GUID InterfaceClass3 = {0x8650BED0, 0x737A, 0x48EE, {0x93, 0x13, 0x1F, 0x73, 0x77, 0x79, 0xCB, 0x61}};

static const GUID *const InterfaceClasses[] = {&InterfaceClass0, &InterfaceClass1, &InterfaceClass2, &InterfaceClass3};
static const PersonalityInterfaceList Interfaces = {4, InterfaceClasses};
const DriverInfo SerialDriverInfo = {DRIVER_INFO_BEGIN_WORD, &Interfaces, DRIVER_INFO_END_WORD};
