// CdcInterfaceClass: the communication-class functions tq58mdm binds. One
// constructor per subclass finds the descriptor its subclass requires and
// ends with the function's parse; the other operations start and stop the
// object's notification resources and report the data interface's pipes.
#include "cdc_class_object.h"
#include "serial_internal.h"

// Turns the descriptors of one alternate setting into a CdcClassObject and looks after that object
// until it is freed. CreateCdcClassObject picks a constructor by interface subclass; each one
// finds its required descriptor, allocates the object, copies out the fields it needs and ends in
// ParseCdcFunction. The init, destroy and pipe operations then work on the object held in the
// DeviceContext's ClassObject field, so the created object has to be stored there before they run.
// The Ex forms take the object as an argument instead. A failed init destroys the object.
#define CS_INTERFACE_DESCRIPTOR_TYPE 0x24
#define MCPC_MODE_LIST_DESCRIPTOR_TYPE 0x44

#define CDC_SUBCLASS_ACM 0x02
#define CDC_SUBCLASS_ECM 0x06
#define CDC_SUBCLASS_WHCM 0x08
#define CDC_SUBCLASS_DMM 0x09
#define CDC_SUBCLASS_OBEX 0x0B
#define CDC_SUBCLASS_ETHERNET_VARIANT 0x86
#define CDC_SUBCLASS_MCPC 0x88

#define ACM_SUBTYPE 0x02
#define WHCM_SUBTYPE 0x11
#define DMM_SUBTYPE 0x14
#define OBEX_SUBTYPE 0x15
#define ETHERNET_SUBTYPE 0x0F
// Same value as WHCM_SUBTYPE. The two don't collide because the interface subclass chooses the
// constructor before any subtype is searched for.
#define MCPC_MODE_LIST_SUBTYPE 0x11
#define MCPC_SECOND_MODE_LIST_SUBTYPE 0x12

// The fields each constructor reads decide the shortest descriptor it takes.
#define ACM_DESCRIPTOR_MINIMUM_LENGTH 4u       // bmCapabilities at byte 3
#define ETHERNET_DESCRIPTOR_MINIMUM_LENGTH 13u // through bNumberPowerFilters at byte 12

#define ETHERNET_VARIANT_ECM 0u
#define ETHERNET_VARIANT_OTHER 2u

const InterfaceClassOps CdcInterfaceClass = {
    INTERFACE_CLASS_OPS_BEGIN_WORD,
    USB_DEVICE_CLASS_COMMUNICATIONS,
    -1,
    -1,
    {RejectClassOperation, CreateCdcClassObject, InitCdcClassObject, DestroyCdcClassObject, GetCdcDataPipes},
    // The forms that name the object and a binding context
    // (CreateCdcClassObjectEx and the others) do not fit the framework's
    // slots; no caller selects this set, so it holds only the reject.
    {RejectClassOperation, NULL, NULL, NULL, NULL},
    INTERFACE_CLASS_OPS_END_WORD,
};

// Byte 0 of a descriptor is its length, so the check keeps a constructor from reading fields past
// the end of a short one. A descriptor that is too short is treated as missing; a minimum of 0
// accepts any length.
static PUCHAR FindRequired(AltSettingNode *Setting, UCHAR Subtype, ULONG MinimumLength)
{
    PUCHAR descriptor = (PUCHAR)FindFunctionalDescriptor(Setting, CS_INTERFACE_DESCRIPTOR_TYPE, Subtype);
    return descriptor != NULL && descriptor[0] >= MinimumLength ? descriptor : NULL;
}

static CdcClassObject *AllocateClassObject(ULONG Size)
{
    return (CdcClassObject *)AllocatePortPool(Size, SERIAL_POOL_TAG);
}

// The end of every constructor: the parse, and the object handed out or
// freed.
static NTSTATUS FinishConstructor(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, CdcClassObject *Object,
                                  UCHAR Strict, PVOID *ClassObject)
{
    // On failure the object is freed here and the caller's pointer is left unwritten, so a
    // constructor must not touch its object after this function returns an error.
    NTSTATUS status = ParseCdcFunction(DeviceObject, Setting, Object, Strict);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(Object, SERIAL_POOL_TAG);
        return status;
    }
    *ClassObject = Object;
    return STATUS_SUCCESS;
}

// The constructors whose subclass needs one functional descriptor and
// keeps nothing else of it.
static NTSTATUS CreateSimpleClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject,
                                        UCHAR Subtype, ULONG Size, UCHAR Strict, BOOLEAN KeepDescriptor)
{
    // No minimum length is needed because no field of the descriptor is read here; a later reader
    // of FunctionDescriptor has to check the length itself.
    PUCHAR descriptor = FindRequired(Setting, Subtype, 0);
    if (descriptor == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // With the short size the memory ends before EthernetDescriptor, so that field and everything
    // after it must never be touched on such an object.
    CdcClassObject *object = AllocateClassObject(Size);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (KeepDescriptor) {
        // The pointer is stored, not a copy, so the descriptor's memory has to outlive the object.
        object->FunctionDescriptor = descriptor;
    }
    return FinishConstructor(DeviceObject, Setting, object, Strict, ClassObject);
}

static NTSTATUS CreateAcmClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject)
{
    PUCHAR descriptor = FindRequired(Setting, ACM_SUBTYPE, ACM_DESCRIPTOR_MINIMUM_LENGTH);
    if (descriptor == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    CdcClassObject *object = AllocateClassObject(CDC_CLASS_OBJECT_LONG_SIZE);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->FunctionDescriptor = descriptor;
    // Byte 3 exists because FindRequired insisted on at least 4 bytes.
    object->AcmCapabilities = descriptor[3];
    return FinishConstructor(DeviceObject, Setting, object, 1, ClassObject);
}

static NTSTATUS CreateEthernetClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject,
                                          ULONG Variant)
{
    // Bytes 0 to 12 are needed, hence a minimum of 13: statistics at 4 to 7, segment size at 8 and
    // 9, multicast filters at 10 and 11, power filters at 12.
    PUCHAR descriptor = FindRequired(Setting, ETHERNET_SUBTYPE, ETHERNET_DESCRIPTOR_MINIMUM_LENGTH);
    if (descriptor == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    CdcClassObject *object = AllocateClassObject(CDC_CLASS_OBJECT_LONG_SIZE);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->EthernetFunction = 1;
    object->EthernetVariant = Variant;
    object->EthernetDescriptor = descriptor;
    // Multi-byte fields are little-endian and are put together byte by byte, which needs no
    // alignment. Bytes EA 05 at offsets 8 and 9, for example, give a MaximumSegmentSize of 0x05EA,
    // or 1514.
    object->EthernetStatistics = (ULONG)descriptor[4] | ((ULONG)descriptor[5] << 8) | ((ULONG)descriptor[6] << 16) |
                                 ((ULONG)descriptor[7] << 24);
    object->MaximumSegmentSize = (USHORT)(descriptor[8] | (descriptor[9] << 8));
    object->MulticastFilters = (USHORT)(descriptor[10] | (descriptor[11] << 8));
    object->PowerFilters = descriptor[12];
    // Runs after EthernetDescriptor is set and before the parse. FinishConstructor has not taken
    // over the object yet, so a failure has to free it here; the caller then sees
    // STATUS_UNSUCCESSFUL rather than the detailed status.
    NTSTATUS status = ReadEthernetMacAddress(DeviceObject, object);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(object, SERIAL_POOL_TAG);
        return STATUS_UNSUCCESSFUL;
    }
    return FinishConstructor(DeviceObject, Setting, object, 1, ClassObject);
}

// A mode list is looked for with its own descriptor type first.
static PUCHAR FindModeList(AltSettingNode *Setting, UCHAR Subtype)
{
    PUCHAR descriptor = (PUCHAR)FindFunctionalDescriptor(Setting, MCPC_MODE_LIST_DESCRIPTOR_TYPE, Subtype);
    if (descriptor == NULL) {
        descriptor = (PUCHAR)FindFunctionalDescriptor(Setting, CS_INTERFACE_DESCRIPTOR_TYPE, Subtype);
    }
    return descriptor;
}

static NTSTATUS CreateMcpcClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject)
{
    PUCHAR first = FindModeList(Setting, MCPC_MODE_LIST_SUBTYPE);
    // Either list is enough to accept the function. If only the second is present, creation goes
    // on with first NULL, so FunctionDescriptor is NULL on a valid object and its readers must
    // allow for that.
    if (first == NULL && FindModeList(Setting, MCPC_SECOND_MODE_LIST_SUBTYPE) == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    CdcClassObject *object = AllocateClassObject(CDC_CLASS_OBJECT_LONG_SIZE);
    if (object == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->FunctionDescriptor = first;
    NTSTATUS status = FinishConstructor(DeviceObject, Setting, object, 0, ClassObject);
    // The mode state is written only after success, since a failed FinishConstructor has already
    // freed the object. No mode counts as selected, active or reported at the start.
    if (NT_SUCCESS(status)) {
        object->McpcFunction = 1;
        object->ModeSelected = 0;
        object->Active = 0;
        object->VendorModeReported = 0;
    }
    return status;
}

NTSTATUS CreateCdcClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject)
{
    if (Setting == NULL || Setting->InterfaceDescriptor == NULL || ClassObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *ClassObject = NULL;
    // The output was cleared above, so every failure from here on leaves the caller with NULL. A
    // subclass without a case is refused with STATUS_UNSUCCESSFUL.
    switch (Setting->InterfaceDescriptor->bInterfaceSubClass) {
    case CDC_SUBCLASS_ACM:
        return CreateAcmClassObject(DeviceObject, Setting, ClassObject);
    case CDC_SUBCLASS_ECM:
        return CreateEthernetClassObject(DeviceObject, Setting, ClassObject, ETHERNET_VARIANT_ECM);
    case CDC_SUBCLASS_WHCM:
        return CreateSimpleClassObject(DeviceObject, Setting, ClassObject, WHCM_SUBTYPE, CDC_CLASS_OBJECT_LONG_SIZE, 1,
                                       TRUE);
    case CDC_SUBCLASS_DMM:
        return CreateSimpleClassObject(DeviceObject, Setting, ClassObject, DMM_SUBTYPE, CDC_CLASS_OBJECT_SHORT_SIZE, 0,
                                       FALSE);
    case CDC_SUBCLASS_OBEX:
        return CreateSimpleClassObject(DeviceObject, Setting, ClassObject, OBEX_SUBTYPE, CDC_CLASS_OBJECT_SHORT_SIZE, 1,
                                       FALSE);
    case CDC_SUBCLASS_ETHERNET_VARIANT:
        return CreateEthernetClassObject(DeviceObject, Setting, ClassObject, ETHERNET_VARIANT_OTHER);
    case CDC_SUBCLASS_MCPC:
        return CreateMcpcClassObject(DeviceObject, Setting, ClassObject);
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

NTSTATUS CreateCdcClassObjectEx(PDEVICE_OBJECT DeviceObject, PVOID BindingContext, AltSettingNode *Setting,
                                PVOID *ClassObject)
{
    NTSTATUS status = CreateCdcClassObject(DeviceObject, Setting, ClassObject);
    // On failure there is no object to write the binding context into.
    if (NT_SUCCESS(status)) {
        ((CdcClassObject *)*ClassObject)->BindingContext = BindingContext;
    }
    return status;
}

// Gives NULL both when the device has no context and when the context holds no object; callers
// test for the one value.
static CdcClassObject *ClassObjectOf(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    return context != NULL ? (CdcClassObject *)context->ClassObject : NULL;
}

NTSTATUS InitCdcClassObject(PDEVICE_OBJECT DeviceObject)
{
    CdcClassObject *object = ClassObjectOf(DeviceObject);
    if (object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InitNotificationResources(DeviceObject, object);
    if (!NT_SUCCESS(status)) {
        // Goes through the device form so that the context's ClassObject is cleared as well as the
        // object freed.
        DestroyCdcClassObject(DeviceObject);
    }
    return status;
}

NTSTATUS InitCdcClassObjectEx(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = InitNotificationResources(DeviceObject, Object);
    if (!NT_SUCCESS(status)) {
        // The object is freed on failure, and the caller's own pointer to it is then stale and
        // must be dropped.
        DestroyCdcClassObjectEx(DeviceObject, Object);
    }
    return status;
}

NTSTATUS DestroyCdcClassObjectEx(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object)
{
    if (Object == NULL) {
        return STATUS_SUCCESS;
    }
    // The order matters: the notification cycle uses the buffers, IRP and URBs in the object, so
    // it is stopped before they are released, and the object that holds them goes last.
    TQCDC_StopNotificationProcessingExGen(Object);
    FreeNotificationResources(DeviceObject, Object);
    ExFreePoolWithTag(Object, SERIAL_POOL_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS DestroyCdcClassObject(PDEVICE_OBJECT DeviceObject)
{
    DeviceContext *context = GetDeviceContext(DeviceObject);
    if (context == NULL) {
        return STATUS_SUCCESS;
    }
    DestroyCdcClassObjectEx(DeviceObject, (CdcClassObject *)context->ClassObject);
    // Clearing the field makes a second destroy harmless, because the Ex form accepts NULL, and
    // makes ClassObjectOf return NULL from now on.
    context->ClassObject = NULL;
    return STATUS_SUCCESS;
}

VOID ReportInterfacePipes(AltSettingNode *Setting, PipeReport *Report)
{
    if (Setting == NULL || Setting->InterfaceInformation == NULL) {
        return;
    }
    Report->InterfaceInformation = Setting->InterfaceInformation;
    if (IsListEmpty(&Setting->Pipes)) {
        return;
    }
    // The first pipe and the one after it; a single pipe is seen twice.
    PLIST_ENTRY first = Setting->Pipes.Flink;
    PLIST_ENTRY second = first->Flink != &Setting->Pipes ? first->Flink : first;
    PLIST_ENTRY entries[2] = {first, second};
    // Pipes 0x81 and 0x02 fill InPipe and OutPipe. With 0x81 and 0x83 the later one wins, so
    // InPipe is 0x83 and OutPipe keeps its earlier value. Pipes after the second are not looked
    // at.
    for (ULONG i = 0; i < 2; i++) {
        PUSBD_PIPE_INFORMATION pipe = CONTAINING_RECORD(entries[i], PipeNode, Link)->PipeInformation;
        if (pipe == NULL) {
            continue;
        }
        if (USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) {
            Report->InPipe = pipe;
        } else {
            Report->OutPipe = pipe;
        }
    }
}

VOID StartPipeReport(PipeReport *Report)
{
    Report->Kind = CDC_PIPE_REPORT_KIND;
    Report->InterfaceInformation = NULL;
    Report->InPipe = NULL;
    Report->OutPipe = NULL;
}

NTSTATUS GetCdcDataPipesEx(PVOID Unused, CdcClassObject *Object, PVOID Unused2, PipeReport *Report)
{
    if (Report == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The report is reset before the object is checked, so a missing object or data interface
    // gives success with NULL pipes. Callers must test the pipes, not just the status.
    StartPipeReport(Report);
    if (Object == NULL || Object->SubordinateCount == 0 || Object->Subordinates[0] == NULL) {
        return STATUS_SUCCESS;
    }
    // Only the first subordinate interface is reported, through its current setting, so the result
    // can change when another alternate setting is selected.
    ReportInterfacePipes(Object->Subordinates[0]->CurrentSetting, Report);
    return STATUS_SUCCESS;
}

NTSTATUS GetCdcDataPipes(PDEVICE_OBJECT DeviceObject, PipeReport *Report)
{
    return GetCdcDataPipesEx(NULL, ClassObjectOf(DeviceObject), NULL, Report);
}
