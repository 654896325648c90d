// The start commands of the bus device's scenario: the CR6293 poll, which
// waits for a handset to report that it is ready before its configuration
// is read, and the start command, one control request sent before a
// configuration is chosen. Both run in the start request's thread at
// PASSIVE_LEVEL, and neither fails the start.
#include "bus.h"

#define HUNDRED_NANOSECONDS_PER_MILLISECOND 10000

static VOID DelayMilliseconds(ULONG Milliseconds)
{
    // In 64 bits: a delay from the registry may be any 32-bit number of
    // milliseconds.
    LARGE_INTEGER interval;
    interval.QuadPart = -(LONGLONG)Milliseconds * HUNDRED_NANOSECONDS_PER_MILLISECOND;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

static PURB AllocateSetupUrb(VOID)
{
    PURB urb = (PURB)ExAllocatePoolWithTag(NonPagedPool, SETUP_URB_LENGTH, FRAMEWORK_POOL_TAG);
    if (urb != NULL) {
        RtlZeroMemory(urb, SETUP_URB_LENGTH);
    }
    return urb;
}

// One poll: the status of the request and the bytes it brought back.
static NTSTATUS PollOnce(DeviceContext *Context, const SetupPacketFields *Setup, PUCHAR Reply, PULONG Transferred)
{
    PURB urb = AllocateSetupUrb();
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(Reply, CR6293_POLL_REPLY_LENGTH);
    NTSTATUS status = BuildUrbFromSetupPacket(Context, urb, Setup, Reply, CR6293_POLL_REPLY_LENGTH);
    if (NT_SUCCESS(status)) {
        status = TQUSB_CallUSBD_UnStall(Context->DeviceObject, urb);
    }
    *Transferred = urb->UrbControlVendorClassRequest.TransferBufferLength;
    ExFreePoolWithTag(urb, FRAMEWORK_POOL_TAG);
    return status;
}

NTSTATUS SendCr6293Request(DeviceContext *Context, USHORT Value, USHORT Index, ULONG DelayMs, ULONG Count)
{
    if (Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    SetupPacketFields setup = {CR6293_POLL_REQUEST_TYPE, CR6293_POLL_REQUEST, Value, Index, CR6293_POLL_REPLY_LENGTH};
    UCHAR reply[CR6293_POLL_REPLY_LENGTH];
    // A count of 0 asks for no poll at all.
    for (ULONG remaining = Count; remaining != 0; remaining--) {
        ULONG transferred = 0;
        NTSTATUS status = PollOnce(Context, &setup, reply, &transferred);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (transferred != CR6293_POLL_REPLY_LENGTH) {
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }
        UCHAR state = reply[CR6293_POLL_STATE_OFFSET];
        if (state >= CR6293_STATE_READY_FIRST && state <= CR6293_STATE_READY_LAST) {
            return STATUS_SUCCESS;
        }
        DelayMilliseconds(DelayMs);
    }
    return STATUS_SUCCESS;
}

static ULONG ReadPollSetting(DeviceContext *Context, ULONG Scenario, PCWSTR Name, ULONG Default)
{
    ULONG value = Default;
    if (!NT_SUCCESS(ReadScenarioInteger(Context->DeviceObject, Scenario, Name, &value))) {
        return Default;
    }
    return value;
}

NTSTATUS RunCr6293Check(DeviceContext *Context, ULONG Scenario)
{
    if (Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ReadPollSetting(Context, Scenario, L"EnableCR6293", 0) == 0) {
        return STATUS_SUCCESS;
    }
    ULONG value = ReadPollSetting(Context, Scenario, L"CR6293_AC_wValue", CR6293_DEFAULT_W_VALUE);
    ULONG index = ReadPollSetting(Context, Scenario, L"CR6293_AC_wIndex", CR6293_DEFAULT_W_INDEX);
    ULONG delayMs = ReadPollSetting(Context, Scenario, L"CR6293_AC_RetryDelayInMs", CR6293_DEFAULT_RETRY_DELAY_MS);
    ULONG count = ReadPollSetting(Context, Scenario, L"CR6293_AC_RetryCount", CR6293_DEFAULT_RETRY_COUNT);
    return SendCr6293Request(Context, (USHORT)(value & 0xFFFF), (USHORT)(index & 0xFFFF), delayMs, count);
}

NTSTATUS OnBusPreStart(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG scenario = 0;
    if (NT_SUCCESS(ReadBusScenarioNumber(DeviceObject, &scenario))) {
        // A device that never says it is ready still gets its start.
        RunCr6293Check(context, scenario);
    }
    return ConfigureDevice(DeviceObject);
}

NTSTATUS SendSetupPacket(PDEVICE_OBJECT DeviceObject, PUCHAR Buffer, ULONG Length)
{
    if (Buffer == NULL || Length < SETUP_PACKET_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    SetupPacketFields setup;
    setup.bmRequestType = Buffer[0];
    setup.bRequest = Buffer[1];
    setup.wValue = (USHORT)(Buffer[2] | (Buffer[3] << 8));
    setup.wIndex = (USHORT)(Buffer[4] | (Buffer[5] << 8));
    setup.wLength = (USHORT)(Buffer[6] | (Buffer[7] << 8));
    if (setup.wLength != Length - SETUP_PACKET_LENGTH || (setup.bmRequestType & SETUP_DIRECTION_IN) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PURB urb = AllocateSetupUrb();
    if (urb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PVOID data = setup.wLength != 0 ? Buffer + SETUP_PACKET_LENGTH : NULL;
    NTSTATUS status = BuildUrbFromSetupPacket(context, urb, &setup, data, setup.wLength);
    if (NT_SUCCESS(status)) {
        status = TQUSB_CallUSBD_UnStall(DeviceObject, urb);
    }
    ExFreePoolWithTag(urb, FRAMEWORK_POOL_TAG);
    return status;
}

NTSTATUS OnBusChooseConfiguration(DeviceContext *Context)
{
    if (Context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT deviceObject = Context->DeviceObject;
    ULONG scenario = 0;
    if (NT_SUCCESS(ReadBusScenarioNumber(deviceObject, &scenario))) {
        PUCHAR command = NULL;
        ULONG length = 0;
        if (NT_SUCCESS(ReadScenarioBytes(deviceObject, scenario, L"DeviceStartCommand", &command, &length))) {
            // A command the device refuses does not keep it from starting.
            SendSetupPacket(deviceObject, command, length);
            ExFreePoolWithTag(command, FRAMEWORK_POOL_TAG);
        }
    }
    return ChooseDefaultConfiguration(deviceObject);
}
