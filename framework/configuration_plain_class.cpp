// PlainInterfaceClass: the framework's own interface class for a data
// interface with one IN and one OUT pipe.
#include "configuration.h"
#include "framework_internal.h"

const InterfaceClassOps PlainInterfaceClass = {
    INTERFACE_CLASS_OPS_BEGIN_WORD,
    0,
    -1,
    -1,
    {RejectClassOperation, PlainCreateClassObject, PlainFindPipes, PlainDestroyClassObject, PlainReportPipes},
    {NULL, NULL, NULL, NULL, NULL},
    INTERFACE_CLASS_OPS_END_WORD,
};

NTSTATUS RejectClassOperation(void)
{
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS PlainCreateClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject)
{
    if (Setting == NULL || ClassObject == NULL || Setting->Owner == NULL || Setting->Owner->Owner == NULL)
        return STATUS_INVALID_PARAMETER;
    *ClassObject = NULL;
    if (Setting->NumberOfEndpoints < 2)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS Status = SelectConfiguration(DeviceObject, Setting->Owner->Owner->Descriptor);
    if (!NT_SUCCESS(Status))
        return Status;
    Status = SelectInterfaceSetting(DeviceObject, Setting->Owner->InterfaceNumber, Setting->AlternateSetting);
    if (!NT_SUCCESS(Status))
        return Status;
    PlainClassObject *Object =
        (PlainClassObject *)AllocateZeroedPool(sizeof(PlainClassObject), FRAMEWORK_POOL_TAG);
    if (Object == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    Object->DeviceObject = DeviceObject;
    Object->Interface = Setting->Owner;
    *ClassObject = Object;
    return STATUS_SUCCESS;
}

NTSTATUS PlainFindPipes(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Context->ClassObject == NULL)
        return STATUS_INVALID_PARAMETER;
    PlainClassObject *Object = (PlainClassObject *)Context->ClassObject;
    AltSettingNode *Setting = Object->Interface != NULL ? Object->Interface->CurrentSetting : NULL;
    if (Setting == NULL || Setting->InterfaceInformation == NULL)
        return STATUS_NO_SUCH_DEVICE;

    PUSBD_INTERFACE_INFORMATION Information = Setting->InterfaceInformation;
    PUSBD_PIPE_INFORMATION In = NULL;
    PUSBD_PIPE_INFORMATION Out = NULL;
    // Only the pipes that the copy really holds are looked at.
    ULONG Held = Information->Length > 24 ? (Information->Length - 24) / sizeof(USBD_PIPE_INFORMATION) : 0;
    ULONG Count = Information->NumberOfPipes < Held ? Information->NumberOfPipes : Held;
    for (ULONG Index = 0; Index < Count && (In == NULL || Out == NULL);
         Index++) {
        PUSBD_PIPE_INFORMATION Pipe = &Information->Pipes[Index];
        if (USB_ENDPOINT_DIRECTION_IN(Pipe->EndpointAddress)) {
            if (In == NULL || (In->PipeType == UsbdPipeTypeInterrupt && Pipe->PipeType == UsbdPipeTypeBulk))
                In = Pipe;
        } else if (Out == NULL) {
            Out = Pipe;
        }
    }
    if (In == NULL || Out == NULL)
        return STATUS_NO_SUCH_DEVICE;
    Object->InterfaceDescriptor = Setting->InterfaceDescriptor;
    Object->InterfaceInformation = Information;
    Object->InPipe = In;
    Object->OutPipe = Out;
    return STATUS_SUCCESS;
}

NTSTATUS PlainDestroyClassObject(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL)
        return STATUS_INVALID_PARAMETER;
    if (Context->ClassObject != NULL)
        ExFreePool(Context->ClassObject);
    Context->ClassObject = NULL;
    Context->BoundClass = NULL;
    return STATUS_SUCCESS;
}

NTSTATUS PlainReportPipes(PDEVICE_OBJECT DeviceObject, PipeReport *Report)
{
    DeviceContext *Context = GetDeviceContext(DeviceObject);
    if (Context == NULL || Context->ClassObject == NULL || Report == NULL)
        return STATUS_INVALID_PARAMETER;
    PlainClassObject *Object = (PlainClassObject *)Context->ClassObject;
    Report->Kind = PLAIN_PIPE_REPORT_KIND;
    Report->InterfaceInformation = Object->InterfaceInformation;
    Report->InPipe = Object->InPipe;
    Report->OutPipe = Object->OutPipe;
    return STATUS_SUCCESS;
}
