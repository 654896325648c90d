// The device-presence watchdog: reports a device whose port no longer shows
// it connected through the disconnect hook, once.
#include "framework_internal.h"

#define PORT_CONNECTED 0x2u

VOID CheckDevicePresence(DeviceContext *Context)
{
    if (Context->DisconnectReported || Context->Disconnect == NULL) {
        return;
    }
    ULONG portStatus = 0;
    NTSTATUS status = TQUSB_GetPortStatus(Context->DeviceObject, &portStatus);
    if (!NT_SUCCESS(status) || (portStatus & PORT_CONNECTED) == 0) {
        Context->DisconnectReported = 1;
        Context->Disconnect(Context);
    }
}

VOID PresenceTimerCallback(DeferredTimer *Timer, PVOID Context)
{
    DeviceContext *context = (DeviceContext *)Context;
    if (context->Disconnect != NULL) {
        CheckDevicePresence(context);
    }
}
