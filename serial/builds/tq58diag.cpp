// The tq58diag build of the serial port driver: the handset's diagnostic function.
#include "mdlm_protocol.h"

// Supplies the constants that set this build apart: the device and link name templates, the GUID
// of the function it serves, its interface bindings and the interface classes named in its driver
// info. The one filled binding row pairs the MDLM interface class with the MDLM serial protocol
// and gives no hook functions. The GUID bytes follow descriptor order, so 9831639C is stored as 9C
// 63 31 98.
const WCHAR SerialDeviceNameTemplate[] = L"\\Device\\tq58diag###";
const WCHAR SerialLinkNameTemplate[] = L"\\DosDevices\\tq58diag###";

// The MDLM function whose MDLM descriptor carries {9831639C-60F8-D746-971E-D730EBDB02C3}.
const UCHAR MdlmFunctionGuid[MDLM_GUID_LENGTH] = {0x9C, 0x63, 0x31, 0x98, 0xF8, 0x60, 0x46, 0xD7,
                                                  0x97, 0x1E, 0xD7, 0x30, 0xEB, 0xDB, 0x02, 0xC3};

// The row of NULLs ends the table, so a new binding goes before it.
const InterfaceBinding SerialInterfaceBindings[] = {
    {&MdlmInterfaceClass, &MdlmSerialProtocol, NULL, NULL, NULL, {NULL, NULL, NULL}},
    {NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL}},
};

static const GUID InterfaceClass0 = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};
static const GUID InterfaceClass1 = {0xBE21E751, 0xFDA7, 0x4E18, {0xB0, 0x73, 0x0C, 0xAF, 0x27, 0xBE, 0xF0, 0x9F}};
static const GUID InterfaceClass2 = {0x369CACC0, 0x6529, 0x4C06, {0xBC, 0x61, 0xED, 0x91, 0x18, 0xA2, 0xF9, 0x22}};
static const GUID InterfaceClass3 = {0x2430A4AC, 0x857D, 0x4A0E, {0x86, 0x50, 0x6D, 0x08, 0x80, 0xE1, 0x53, 0x88}};
static const GUID InterfaceClass4 = {0x21B7542F, 0x5ECC, 0x44C7, {0x94, 0x7D, 0x51, 0xD0, 0x92, 0x3E, 0xB7, 0x34}};
static const GUID InterfaceClass5 = {0x753CCA03, 0x4E48, 0x4BC3, {0xA8, 0xFD, 0xBF, 0x70, 0xE0, 0x43, 0x31, 0xB5}};

static const GUID *const InterfaceClasses[] = {&InterfaceClass0, &InterfaceClass1, &InterfaceClass2,
                                               &InterfaceClass3, &InterfaceClass4, &InterfaceClass5};
// The count must match the entries of InterfaceClasses.
static const PersonalityInterfaceList Interfaces = {6, InterfaceClasses};
const DriverInfo SerialDriverInfo = {DRIVER_INFO_BEGIN_WORD, &Interfaces, DRIVER_INFO_END_WORD};
