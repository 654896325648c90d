// Wait-wake in its present form: no IRP_MN_WAIT_WAKE is ever requested, so
// arming does nothing and there is nothing to cancel.
#include "framework_internal.h"

VOID ArmWaitWake(DeviceContext *Context) {}

VOID CancelWaitWake(DeviceContext *Context) {}
