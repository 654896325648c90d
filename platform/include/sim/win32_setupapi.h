// SetupAPI services of the Win32 interface: device information sets over the
// machine's devices and device interfaces, class-installer requests, INF
// reading, driver package removal, and the restart prompt.
#pragma once

#include "sim/win32_types.h"
#include "sim/win32_registry.h"

typedef PVOID HDEVINFO;
typedef PVOID HSPFILEQ;

#define DIGCF_DEFAULT 0x00000001
// Without this flag the set also includes devices that are known to the system but not attached
// now.
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
// Makes ClassGuid name a device interface class instead of a setup class;
// SetupDiEnumDeviceInterfaces needs a set built this way.
#define DIGCF_DEVICEINTERFACE 0x00000010

typedef struct _SP_DEVINFO_DATA {
    // The caller fills this in before the structure is passed; a wrong size makes the call fail.
    // The same holds for the other structures here that begin with cbSize.
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// A header for a path of variable length. cbSize takes the size of this fixed structure, 8 (4 + 1,
// rounded up to 4-byte alignment), not the size of the allocated buffer. DevicePath begins at
// offset 4.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[ANYSIZE_ARRAY];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "SP_DEVICE_INTERFACE_DETAIL_DATA_A layout");

#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

// Returns INVALID_HANDLE_VALUE on failure, not null. A valid set is released with
// SetupDiDestroyDeviceInfoList.
WINSETUPAPI HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                                 DWORD Flags);
// Call with MemberIndex 0, 1, 2 and so on until it returns FALSE; ERROR_NO_MORE_ITEMS marks the
// normal end, other codes a real failure.
WINSETUPAPI BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                              PSP_DEVINFO_DATA DeviceInfoData);
WINSETUPAPI BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                    const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                                    PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// A first call without a buffer fails with ERROR_INSUFFICIENT_BUFFER but sets RequiredSize.
// Allocate that much, set cbSize and call again.
WINSETUPAPI BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                                         PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                                         PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                                         DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                                         PSP_DEVINFO_DATA DeviceInfoData);
WINSETUPAPI BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// Device registry properties.
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009

// SPDRP_HARDWAREID and SPDRP_COMPATIBLEIDS give a list of strings, each with its own terminator
// and an empty one at the end, so a search must walk past the first string.
WINSETUPAPI BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                          DWORD Property, PDWORD PropertyRegDataType,
                                                          PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                                          PDWORD RequiredSize);

// Class-installer requests.
typedef UINT DI_FUNCTION;
#define DIF_REMOVE 0x00000005
#define DIF_PROPERTYCHANGE 0x00000012

// Must be the first member of each parameter block, since SetupDiSetClassInstallParamsA receives a
// pointer to it. cbSize here is the header's own 8 bytes, while the call's size argument covers
// the whole block, 20 for SP_PROPCHANGE_PARAMS.
typedef struct _SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
} SP_CLASSINSTALL_HEADER, *PSP_CLASSINSTALL_HEADER;

typedef struct _SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
} SP_PROPCHANGE_PARAMS, *PSP_PROPCHANGE_PARAMS;

#define DICS_ENABLE 0x00000001
#define DICS_DISABLE 0x00000002
#define DICS_FLAG_GLOBAL 0x00000001

#define DI_NEEDRESTART 0x00000080
// Either this or DI_NEEDRESTART in Flags means that the change is not complete until a restart, so
// test both: 0x80 | 0x100 = 0x180.
#define DI_NEEDREBOOT 0x00000100

typedef struct _SP_DEVINSTALL_PARAMS_A {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PVOID InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    HSPFILEQ FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    CHAR DriverPath[MAX_PATH];
} SP_DEVINSTALL_PARAMS_A, *PSP_DEVINSTALL_PARAMS_A;

static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8, "SP_CLASSINSTALL_HEADER layout");
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20, "SP_PROPCHANGE_PARAMS layout");
// Three DWORDs and 4 bytes of padding make 16, the five pointer-sized members 40, Reserved 4 and
// DriverPath 260: 320, with no padding at the end.
static_assert(sizeof(SP_DEVINSTALL_PARAMS_A) == 320, "SP_DEVINSTALL_PARAMS_A layout");

// For a property change, set the parameters here first, then send DIF_PROPERTYCHANGE through
// SetupDiCallClassInstaller, and finally read the restart flags with
// SetupDiGetDeviceInstallParamsA.
WINSETUPAPI BOOL WINAPI SetupDiSetClassInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                      PSP_CLASSINSTALL_HEADER ClassInstallParams,
                                                      DWORD ClassInstallParamsSize);
WINSETUPAPI BOOL WINAPI SetupDiCallClassInstaller(DI_FUNCTION InstallFunction, HDEVINFO DeviceInfoSet,
                                                  PSP_DEVINFO_DATA DeviceInfoData);
WINSETUPAPI BOOL WINAPI SetupDiGetDeviceInstallParamsA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                                       PSP_DEVINSTALL_PARAMS_A DeviceInstallParams);

#define DIOCR_INSTALLER 0x00000001
#define DIOCR_INTERFACE 0x00000002
// Failure is INVALID_HANDLE_VALUE, so a null test does not catch it. The key returned is closed
// with RegCloseKey. Flags chooses whether ClassGuid names a setup class or an interface class.
WINSETUPAPI HKEY WINAPI SetupDiOpenClassRegKeyExA(const GUID *ClassGuid, REGSAM samDesired, DWORD Flags,
                                                  PCSTR MachineName, PVOID Reserved);

// INF files.
typedef PVOID HINF;
// A position within an open INF: SetupFindFirstLineA fills it, SetupFindNextLine advances it and
// SetupGetStringFieldA reads from it. It is of no use once the INF is closed.
typedef struct _INFCONTEXT {
    PVOID Inf;
    PVOID CurrentInf;
    UINT Section;
    UINT Line;
} INFCONTEXT, *PINFCONTEXT;

static_assert(sizeof(INFCONTEXT) == 24, "INFCONTEXT layout");

#define INF_STYLE_NONE 0x00000000
#define INF_STYLE_OLDNT 0x00000001
#define INF_STYLE_WIN4 0x00000002

WINSETUPAPI HINF WINAPI SetupOpenInfFileA(PCSTR FileName, PCSTR InfClass, DWORD InfStyle, PUINT ErrorLine);
WINSETUPAPI VOID WINAPI SetupCloseInfFile(HINF InfHandle);
WINSETUPAPI BOOL WINAPI SetupFindFirstLineA(HINF InfHandle, PCSTR Section, PCSTR Key, PINFCONTEXT Context);
// ContextIn and ContextOut may be the same structure, which lets a loop advance one context in
// place until FALSE.
WINSETUPAPI BOOL WINAPI SetupFindNextLine(PINFCONTEXT ContextIn, PINFCONTEXT ContextOut);
// Field 0 is the line's key; the values after the equals sign start at 1.
WINSETUPAPI BOOL WINAPI SetupGetStringFieldA(PINFCONTEXT Context, DWORD FieldIndex, PSTR ReturnBuffer,
                                             DWORD ReturnBufferSize, PDWORD RequiredSize);

// Driver packages.
#define SUOI_FORCEDELETE 0x00000001
// Without SUOI_FORCEDELETE, a package that devices still use is refused with
// ERROR_INF_IN_USE_BY_DEVICES.
WINSETUPAPI BOOL WINAPI SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved);

// SetupAPI errors.
#define ERROR_SECTION_NOT_FOUND ((DWORD)0xE0000101L)
// The top three bits of 0xE0000000 include the application-defined bit, which keeps these codes
// apart from the system's own Win32 errors.
#define ERROR_LINE_NOT_FOUND ((DWORD)0xE0000102L)
#define ERROR_NO_ASSOCIATED_CLASS ((DWORD)0xE0000200L)
#define ERROR_INVALID_CLASS ((DWORD)0xE0000209L)
#define ERROR_NO_SUCH_DEVINST ((DWORD)0xE000020BL)
#define ERROR_NO_CLASSINSTALL_PARAMS ((DWORD)0xE0000215L)
#define ERROR_INF_IN_USE_BY_DEVICES ((DWORD)0xE000023DL)

// SetupPromptReboot results.
#define SPFILEQ_FILE_IN_USE 0x00000001
#define SPFILEQ_REBOOT_RECOMMENDED 0x00000002
#define SPFILEQ_REBOOT_IN_PROGRESS 0x00000004
// Returns -1 on failure, in which each SPFILEQ bit is set, so check for a negative result before
// testing flags.
WINSETUPAPI INT WINAPI SetupPromptReboot(HSPFILEQ FileQueue, HWND Owner, BOOL ScanOnly);
