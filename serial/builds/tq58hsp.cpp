// The tq58hsp build of the serial port driver: the handset's high-speed data function.
#include "mdlm_protocol.h"

// Gives the serial driver its identity for one MDLM function: name templates, function GUID,
// interface bindings and the interface classes reached through the driver info. Its one filled
// binding row selects the MDLM serial protocol without hook functions of its own. The first three
// GUID fields are stored low byte first, so CC9F29C2 becomes C2 29 9F CC.
const WCHAR SerialDeviceNameTemplate[] = L"\\Device\\tq58hsp###";
const WCHAR SerialLinkNameTemplate[] = L"\\DosDevices\\tq58hsp###";

// The MDLM function whose MDLM descriptor carries {CC9F29C2-89D4-6640-892B-10C341DD98A9}.
const UCHAR MdlmFunctionGuid[MDLM_GUID_LENGTH] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                                  0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};

const InterfaceBinding SerialInterfaceBindings[] = {
    {&MdlmInterfaceClass, &MdlmSerialProtocol, NULL, NULL, NULL, {NULL, NULL, NULL}},
    {NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL}},
};

static const GUID InterfaceClass0 = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};
static const GUID InterfaceClass1 = {0xBE21E751, 0xFDA7, 0x4E18, {0xB0, 0x73, 0x0C, 0xAF, 0x27, 0xBE, 0xF0, 0x9F}};
// This class and InterfaceClass4 differ from the tq58diag build; the other four are the same in
// both.
static const GUID InterfaceClass2 = {0xA402C674, 0x861A, 0x4E6B, {0xA0, 0xF6, 0xB2, 0xED, 0x45, 0x27, 0x18, 0xAC}};
static const GUID InterfaceClass3 = {0x2430A4AC, 0x857D, 0x4A0E, {0x86, 0x50, 0x6D, 0x08, 0x80, 0xE1, 0x53, 0x88}};
static const GUID InterfaceClass4 = {0x90EF7E0F, 0x4EAA, 0x4FA7, {0xAA, 0x37, 0x69, 0x73, 0x4D, 0x81, 0x88, 0x18}};
static const GUID InterfaceClass5 = {0x753CCA03, 0x4E48, 0x4BC3, {0xA8, 0xFD, 0xBF, 0x70, 0xE0, 0x43, 0x31, 0xB5}};

static const GUID *const InterfaceClasses[] = {&InterfaceClass0, &InterfaceClass1, &InterfaceClass2,
                                               &InterfaceClass3, &InterfaceClass4, &InterfaceClass5};
// The 6 has to change together with the InterfaceClasses array.
static const PersonalityInterfaceList Interfaces = {6, InterfaceClasses};
const DriverInfo SerialDriverInfo = {DRIVER_INFO_BEGIN_WORD, &Interfaces, DRIVER_INFO_END_WORD};
