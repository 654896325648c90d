// How applications find a port: its COM name from the hardware key, the
// "\DosDevices\" link, the "SERIALCOMM" device-map value, the one-time
// default settings under "Ports" and the COM port device interface; and
// their removal at surprise removal, removal and destruction.
#include "serial_internal.h"

// Longest COM name accepted, not counting the NUL: the loop in IsSingleComponentName refuses a
// non-zero character at index 64, so 64 characters pass and 65 do not.
#define COM_NAME_MAXIMUM_CHARS 64u

static const WCHAR DosDevicesDirectory[] = L"\\DosDevices\\";
static const WCHAR SerialCommKey[] = L"SERIALCOMM";
static const WCHAR PortsKey[] = L"Ports";
static const WCHAR OverrideDefaultPortSettingsName[] = L"OverrideDefaultPortSettings";
// Indexed directly by the parity value, so the letters must stay in the order none, odd, even,
// mark, space.
static const WCHAR ParityLetters[] = L"NOEMS";

const GUID ComPortInterfaceClass = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// A value other than the two listed, not just one stop bit, is written as "1", so the settings
// string always gets a valid field.
static PCWSTR StopBitsText(UCHAR StopBits)
{
    switch (StopBits) {
    case STOP_BITS_1_5:
        return L"1.5";
    case STOP_BITS_2:
        return L"2";
    default:
        return L"1";
    }
}

// A COM name read from the registry becomes one component of an object
// name: a name that could reach into another directory is refused.
static BOOLEAN IsSingleComponentName(PCWSTR Name)
{
    ULONG length = 0;
    for (; Name[length] != 0; ++length) {
        if (Name[length] == L'\\' || Name[length] == L'/' || length >= COM_NAME_MAXIMUM_CHARS) {
            return FALSE;
        }
    }
    // An empty name is refused too, since it would leave a link name that ends in the bare
    // directory. "COM3" passes with length 4.
    return length != 0;
}

// Returns a pool string that the caller frees with ExFreePool, or NULL. "Identifier" is tried only
// when "PortName" cannot be read; a "PortName" that is read but refused gives NULL without a
// second try.
static PWSTR ReadComName(PDEVICE_OBJECT PhysicalDeviceObject)
{
    PWSTR name = NULL;
    if (!NT_SUCCESS(ReadDriverKeyString(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, L"PortName", &name)) &&
        !NT_SUCCESS(ReadDriverKeyString(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, L"Identifier", &name))) {
        return NULL;
    }
    if (!IsSingleComponentName(name)) {
        ExFreePool(name);
        return NULL;
    }
    return name;
}

static VOID WriteDefaultPortSettings(PortContext *Port, PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR ComName)
{
    // Only the success of the read counts: the value's presence asks for the defaults to be
    // written, and its number is never used.
    ULONG present = 0;
    if (!NT_SUCCESS(ReadDriverKeyDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, OverrideDefaultPortSettingsName,
                                       &present))) {
        return;
    }
    WriteDriverKeyDword(PhysicalDeviceObject, PLUGPLAY_REGKEY_DRIVER, OverrideDefaultPortSettingsName, NULL);
    // A parity above SPACE_PARITY would index past the letters, so it falls back to the letter for
    // no parity.
    WCHAR parity = Port->Parity <= SPACE_PARITY ? ParityLetters[Port->Parity] : ParityLetters[NO_PARITY];
    UNICODE_STRING data = {0, 0, NULL};
    UNICODE_STRING valueName = {0, 0, NULL};
    // With 9600 baud, no parity, 8 data bits and one stop bit this gives "9600,N,8,1"; for COM3 it
    // is stored under the value name "COM3:".
    NTSTATUS status = FormatCountedString(&data, TRUE, L"%lu,%lc,%ld,%ls", (ULONG_PTR)Port->BaudRate, (ULONG_PTR)parity,
                                          (ULONG_PTR)Port->WordLength, StopBitsText(Port->StopBits));
    if (NT_SUCCESS(status)) {
        status = FormatCountedString(&valueName, TRUE, L"%ls:", ComName);
    }
    if (NT_SUCCESS(status)) {
        RtlWriteRegistryValue(RTL_REGISTRY_WINDOWS_NT, PortsKey, valueName.Buffer, REG_SZ, data.Buffer, data.Length);
    }
    FreeCountedString(&data);
    FreeCountedString(&valueName);
}

// The last component of a link name, with its NUL.
static PCWSTR LastComponent(PCUNICODE_STRING Name)
{
    // The result points into Name's own buffer, so it lives only as long as that buffer, which
    // must be NUL-terminated. "\DosDevices\COM3" has backslashes at 0 and 11 and yields "COM3"
    // from index 12; a name without a backslash is returned whole.
    PCWSTR last = Name->Buffer;
    for (USHORT i = 0; i < Name->Length / sizeof(WCHAR); ++i) {
        if (Name->Buffer[i] == L'\\') {
            last = &Name->Buffer[i + 1];
        }
    }
    return last;
}

// Size in bytes including the NUL, as a REG_SZ value needs it: "COM3" gives (4 + 1) * 2 = 10.
static ULONG TerminatedBytes(PCWSTR Text)
{
    ULONG length = 0;
    while (Text[length] != 0) {
        ++length;
    }
    return (length + 1) * sizeof(WCHAR);
}

// A port that gets no COM registration is still reached through the link
// the framework named.
static NTSTATUS CreateFrameworkLink(DeviceContext *Context)
{
    return IoCreateUnprotectedSymbolicLink(&Context->LinkName, &Context->DeviceName);
}

NTSTATUS RegisterComPort(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    if (context == NULL || port == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    TQWH_IO_REGISTER_DEVICE_INTERFACE registerInterface = NULL;
    TQWH_IO_SET_DEVICE_INTERFACE_STATE setInterfaceState = NULL;
    // Without the NT family or either interface routine, the port gets only the framework's link.
    // The device map and interface are skipped, and success is returned even if making the link
    // fails, so the device still starts.
    if (!IsNtFamily(PortOsVersion(context)) || !NT_SUCCESS(TQWH_FindIoRegisterDeviceInterface(&registerInterface)) ||
        !NT_SUCCESS(TQWH_FindIoSetDeviceInterfaceState(&setInterfaceState))) {
        CreateFrameworkLink(context);
        return STATUS_SUCCESS;
    }

    // Without a usable name LinkName stays as it was, and the device map below receives that
    // name's last component instead.
    PWSTR comName = ReadComName(context->PhysicalDeviceObject);
    if (comName != NULL) {
        WriteDefaultPortSettings(port, context->PhysicalDeviceObject, comName);
        // The new link name replaces the framework's only once it exists.
        UNICODE_STRING comLink = {0, 0, NULL};
        if (NT_SUCCESS(ConcatCountedStrings(&comLink, DosDevicesDirectory, comName, L""))) {
            FreeCountedString(&context->LinkName);
            // The structure copy hands comLink's buffer to the context, so it must not be freed
            // here; DeletePortLinks releases it.
            context->LinkName = comLink;
            IoCreateUnprotectedSymbolicLink(&context->LinkName, &context->DeviceName);
        }
        ExFreePool(comName);
    }

    // Both buffers are read below, by LastComponent and as the registry value name.
    if (context->LinkName.Buffer == NULL || context->DeviceName.Buffer == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    PCWSTR mapName = LastComponent(&context->LinkName);
    // The value is named after the device and holds the port name. UnregisterComPort deletes it by
    // the same DeviceName, so that string must not change in between.
    NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, SerialCommKey, context->DeviceName.Buffer, REG_SZ,
                                            (PVOID)mapName, TerminatedBytes(mapName));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The interface is announced last, once the map entry exists. If enabling it fails, the link
    // string stays in the context, where DisableComPortInterface finds and frees it.
    status =
        registerInterface(context->PhysicalDeviceObject, &ComPortInterfaceClass, NULL, &context->ComPortInterfaceLink);
    if (NT_SUCCESS(status)) {
        status = setInterfaceState(&context->ComPortInterfaceLink, TRUE);
    }
    return status;
}

NTSTATUS DisableComPortInterface(PortContext *Port)
{
    if (Port == NULL || Port->Device == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceContext *context = Port->Device;
    TQWH_IO_SET_DEVICE_INTERFACE_STATE setInterfaceState = NULL;
    // No recorded interface link means there is nothing to turn off, which counts as success.
    if (!IsNtFamily(PortOsVersion(context)) || context->ComPortInterfaceLink.Buffer == NULL ||
        !NT_SUCCESS(TQWH_FindIoSetDeviceInterfaceState(&setInterfaceState))) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = setInterfaceState(&context->ComPortInterfaceLink, FALSE);
    // The link string is released even when turning the interface off failed; the caller still
    // gets that failure as the status.
    FreeCountedString(&context->ComPortInterfaceLink);
    return status;
}

NTSTATUS UnregisterComPort(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    PortContext *port = GetPortContext(DeviceObject);
    NTSTATUS status = STATUS_SUCCESS;
    if (port != NULL) {
        status = DisableComPortInterface(port);
    }
    // ComRegistrationOff leaves the device-map value alone. When the value is deleted, the status
    // of the deletion is returned and that of the interface call is dropped.
    if (context != NULL && port != NULL && port->ComRegistrationOff == 0 && context->DeviceName.Buffer != NULL) {
        return RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, SerialCommKey, context->DeviceName.Buffer);
    }
    return status;
}

VOID DeletePortLinks(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return;
    }
    PUNICODE_STRING links[2] = {&context->LinkName, &context->SecondLinkName};
    for (ULONG i = 0; i < 2; ++i) {
        if (links[i]->Buffer != NULL) {
            // The link is deleted before its string is freed, because the deletion needs the name.
            IoDeleteSymbolicLink(links[i]);
            FreeCountedString(links[i]);
        }
    }
}
