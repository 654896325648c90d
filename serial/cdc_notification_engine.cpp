// The least form of the notification engine on a CDC function's interrupt
// pipe: resources that need nothing, processing that cannot start and a
// stop with nothing to stop, so that the class objects link and run while
// the engine itself is built on its own.
#include "cdc_class_object.h"

NTSTATUS InitNotificationResources(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    return Object != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

VOID FreeNotificationResources(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object) {}

NTSTATUS StartNotificationProcessing(CdcClassObject *Object)
{
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS TQCDC_StopNotificationProcessingExGen(CdcClassObject *Object)
{
    return STATUS_SUCCESS;
}
