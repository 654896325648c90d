// PlainInterfaceClass: the framework's own interface class for a data
// interface with one IN and one OUT pipe.
#include "configuration.h"
#include "framework_internal.h"

// Binds a data interface that has an IN and an OUT pipe through a table of operations. Creating
// the class object selects the configuration and alternate setting on the device; finding the
// pipes then reads the information kept by that selection and stores one pipe of each direction in
// the object; reporting copies those pointers out. The find and report steps reach the object
// through the device context's ClassObject, so it must be stored there before them.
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
    if (Setting == NULL || ClassObject == NULL || Setting->Owner == NULL || Setting->Owner->Owner == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *ClassObject = NULL;
    // Two endpoints are the least that can give an IN and an OUT pipe; their directions are not
    // looked at until PlainFindPipes.
    if (Setting->NumberOfEndpoints < 2) {
        return STATUS_UNSUCCESSFUL;
    }
    // The configuration comes first because SelectInterfaceSetting fails while the tree has no
    // selected configuration.
    NTSTATUS status = SelectConfiguration(DeviceObject, Setting->Owner->Owner->Descriptor);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = SelectInterfaceSetting(DeviceObject, Setting->Owner->InterfaceNumber, Setting->AlternateSetting);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PlainClassObject *object = (PlainClassObject *)AllocateZeroedPool(sizeof(PlainClassObject), FRAMEWORK_POOL_TAG);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->DeviceObject = DeviceObject;
    // Keeps the interface and not the setting, so PlainFindPipes follows whatever CurrentSetting
    // is when it runs.
    object->Interface = Setting->Owner;
    *ClassObject = object;
    return STATUS_SUCCESS;
}

NTSTATUS PlainFindPipes(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->ClassObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PlainClassObject *object = (PlainClassObject *)context->ClassObject;
    AltSettingNode *setting = object->Interface != NULL ? object->Interface->CurrentSetting : NULL;
    if (setting == NULL || setting->InterfaceInformation == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }

    PUSBD_INTERFACE_INFORMATION information = setting->InterfaceInformation;
    PUSBD_PIPE_INFORMATION in = NULL;
    PUSBD_PIPE_INFORMATION out = NULL;
    // Only the pipes that the copy really holds are looked at.
    ULONG held = information->Length > 24 ? (information->Length - 24) / sizeof(USBD_PIPE_INFORMATION) : 0;
    // With 24-byte pipe entries a Length of 72 holds (72 - 24) / 24 = 2 pipes, so a NumberOfPipes
    // of 3 is cut to 2.
    ULONG count = information->NumberOfPipes < held ? information->NumberOfPipes : held;
    for (ULONG index = 0; index < count && (in == NULL || out == NULL); index++) {
        PUSBD_PIPE_INFORMATION pipe = &information->Pipes[index];
        if (USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) {
            // A bulk IN pipe replaces an interrupt IN pipe found before it: for interrupt IN, bulk
            // IN, bulk OUT, the pipe at index 1 becomes the IN pipe.
            if (in == NULL || (in->PipeType == UsbdPipeTypeInterrupt && pipe->PipeType == UsbdPipeTypeBulk)) {
                in = pipe;
            }
        } else if (out == NULL) {
            out = pipe;
        }
    }
    if (in == NULL || out == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // The object is written only once both pipes are known, so a failed search leaves its earlier
    // values. The pointers lead into the setting's data, which the object does not own.
    object->InterfaceDescriptor = setting->InterfaceDescriptor;
    object->InterfaceInformation = information;
    object->InPipe = in;
    object->OutPipe = out;
    return STATUS_SUCCESS;
}

NTSTATUS PlainDestroyClassObject(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only the object itself is freed, since what it points to belongs to the tree. With no object
    // the call still succeeds.
    if (context->ClassObject != NULL) {
        ExFreePool(context->ClassObject);
    }
    context->ClassObject = NULL;
    context->BoundClass = NULL;
    return STATUS_SUCCESS;
}

NTSTATUS PlainReportPipes(PDEVICE_OBJECT DeviceObject, PipeReport *Report)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL || context->ClassObject == NULL || Report == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PlainClassObject *object = (PlainClassObject *)context->ClassObject;
    Report->Kind = PLAIN_PIPE_REPORT_KIND;
    Report->InterfaceInformation = object->InterfaceInformation;
    Report->InPipe = object->InPipe;
    Report->OutPipe = object->OutPipe;
    return STATUS_SUCCESS;
}
