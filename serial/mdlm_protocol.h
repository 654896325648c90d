// The MDLM serial protocol of tq58hsp and tq58diag: the interface class
// that binds the build's MDLM function (by the GUID of its MDLM descriptor)
// and the protocol record the binding hands the port.
#pragma once

#include "cdc_class_object.h"

// The SERIAL_COMMPROP both builds answer with: its 64-byte head and the
// provider text that follows it in the 100-byte template.
struct MdlmCommProperties {
    SERIAL_COMMPROP_FIXED_FIELDS
    WCHAR ProvChar[20];
};

static_assert(sizeof(MdlmCommProperties) == 100, "the properties template is 100 bytes");
static_assert(FIELD_OFFSET(MdlmCommProperties, ProvChar) == FIELD_OFFSET(SERIAL_COMMPROP, ProvChar),
              "the template's head is a SERIAL_COMMPROP");

extern const MdlmCommProperties MdlmProperties;
extern const InterfaceClassOps MdlmInterfaceClass;
extern const SerialProtocol MdlmSerialProtocol;

NTSTATUS MdlmCreateClassObject(PDEVICE_OBJECT DeviceObject, AltSettingNode *Setting, PVOID *ClassObject);
NTSTATUS MdlmDestroyClassObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS MdlmFindDataPipes(PDEVICE_OBJECT DeviceObject, PipeReport *Report);
NTSTATUS MdlmStart(PDEVICE_OBJECT DeviceObject);
NTSTATUS MdlmDiscoverPipes(PDEVICE_OBJECT DeviceObject);
NTSTATUS MdlmPreOpen(PDEVICE_OBJECT DeviceObject);
NTSTATUS MdlmSelectDataAlternate(PDEVICE_OBJECT DeviceObject);
NTSTATUS MdlmClassClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved);
NTSTATUS MdlmSetBaudRate(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS MdlmSetLineControl(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS MdlmImmediateChar(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS MdlmGetModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
NTSTATUS MdlmGetProperties(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR CompleteNow);
