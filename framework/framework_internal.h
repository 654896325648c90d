// Helpers shared by the framework's own source files; not for the drivers.
#pragma once

#include "kernel_api.h"
#include "framework.h"
#include "pnp.h"
#include "usb_request_engine.h"

// Zero-filled non-paged allocation: every framework allocation starts zeroed.
PVOID AllocateZeroedPool(SIZE_T Bytes, ULONG Tag);

// Characters before the terminating NUL.
SIZE_T WideStringLength(PCWSTR Text);

// Opens the device's driver key through the support driver's key opener.
NTSTATUS OpenDriverKey(PDEVICE_OBJECT PhysicalDeviceObject, ULONG KeyKind, ACCESS_MASK Access, PHANDLE Key);

// Finders of the support driver, each returning the routine it found or null.
TQWH_IO_REGISTER_DEVICE_INTERFACE FindIoRegisterDeviceInterface(VOID);
TQWH_IO_SET_DEVICE_INTERFACE_STATE FindIoSetDeviceInterfaceState(VOID);

// The D-state selective suspend uses, from the lower stack's capabilities:
// each of S1 to S3 whose device state is shallower than D3 replaces it, and
// an unspecified or D0 result becomes D2.
VOID DeriveIdleDeviceState(DeviceContext *Context, const DEVICE_CAPABILITIES *Capabilities);

// Completes an IRP with a status and no information.
NTSTATUS CompleteIrpWithStatus(PIRP Irp, NTSTATUS Status);
