// Routines of the outside support drivers tq58wh and tq58cm, for both builds
// (no driver kit declares them). Only driver-kit types appear here; include
// this header after the kit's headers (kernel_api.h does).
//
// The finders store the address of the kernel routine of the same name in
// the caller's routine-pointer variable and succeed, or fail when the running
// system lacks that routine (the variable is then left as it was).
#pragma once

#if defined(_WIN32)
#if defined(__cplusplus)
#define TQ58_SUPPORT_API extern "C" __declspec(dllimport)
#else
#define TQ58_SUPPORT_API __declspec(dllimport)
#endif
#else
#if defined(__cplusplus)
#define TQ58_SUPPORT_API extern "C"
#else
#define TQ58_SUPPORT_API extern
#endif
#endif

// Pointer types of the routines that the finders supply.
typedef NTSTATUS(NTAPI *TQWH_PO_CALL_DRIVER)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef VOID(NTAPI *TQWH_PO_START_NEXT_POWER_IRP)(PIRP Irp);
typedef NTSTATUS(NTAPI *TQWH_PO_REQUEST_POWER_IRP)(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                                   POWER_STATE PowerState,
                                                   PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context,
                                                   PIRP *Irp);
typedef POWER_STATE(NTAPI *TQWH_PO_SET_POWER_STATE)(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                                    POWER_STATE State);
typedef NTSTATUS(NTAPI *TQWH_IO_OPEN_DEVICE_REGISTRY_KEY)(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                                          ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
typedef NTSTATUS(NTAPI *TQWH_IO_REGISTER_DEVICE_INTERFACE)(PDEVICE_OBJECT PhysicalDeviceObject,
                                                           const GUID *InterfaceClassGuid,
                                                           PUNICODE_STRING ReferenceString,
                                                           PUNICODE_STRING SymbolicLinkName);
typedef NTSTATUS(NTAPI *TQWH_IO_SET_DEVICE_INTERFACE_STATE)(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
typedef PDEVICE_OBJECT(NTAPI *TQWH_IO_GET_ATTACHED_DEVICE_REFERENCE)(PDEVICE_OBJECT DeviceObject);

// The running system's version code.
TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_QuerySystemVersion(PLONG OsVersionCode);
// Succeeds only on the one older system whose power queries need no device
// power request.
TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_QuerySystem98Gold(VOID);

TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindPoCallDriver(TQWH_PO_CALL_DRIVER *Routine);
TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindPoStartNextPowerIrp(TQWH_PO_START_NEXT_POWER_IRP *Routine);
TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindPoRequestPowerIrp(TQWH_PO_REQUEST_POWER_IRP *Routine);
TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindPoSetPowerState(TQWH_PO_SET_POWER_STATE *Routine);
TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindIoOpenDeviceRegistryKey(TQWH_IO_OPEN_DEVICE_REGISTRY_KEY *Routine);
TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindIoRegisterDeviceInterface(TQWH_IO_REGISTER_DEVICE_INTERFACE *Routine);
TQ58_SUPPORT_API NTSTATUS NTAPI TQWH_FindIoSetDeviceInterfaceState(TQWH_IO_SET_DEVICE_INTERFACE_STATE *Routine);
TQ58_SUPPORT_API NTSTATUS NTAPI
TQWH_FindIoGetAttachedDeviceReference(TQWH_IO_GET_ATTACHED_DEVICE_REFERENCE *Routine);

// The serial port manager (tq58cm). The handle designates one registration;
// it may be null, and TQCM_ReestablishSerialConnection accepts null.
TQ58_SUPPORT_API PVOID NTAPI TQCM_AddSerialDevice(PDEVICE_OBJECT PortDeviceObject,
                                                  PDEVICE_OBJECT PhysicalDeviceObject);
TQ58_SUPPORT_API NTSTATUS NTAPI TQCM_RemoveSerialDevice(PVOID Handle);
TQ58_SUPPORT_API NTSTATUS NTAPI TQCM_ReestablishSerialConnection(PVOID Handle);
