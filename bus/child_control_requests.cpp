// A child's control requests that the bus driver looks at before they reach
// the handset: writes to the whole device's descriptors are refused, MTP
// class requests get the function's interface number, and the MCPC
// operational-mode requests of children that share one MCPC interface are
// arbitrated, one owner at a time.
#include "bus.h"

NTSTATUS UrbFilterSetRequest(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(CompleteIrp);
    // In a SET_FEATURE request this byte is the high byte of the feature
    // selector, so the standard selectors pass.
    UCHAR type = Urb->UrbControlDescriptorRequest.DescriptorType;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE || type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UrbClassInterface(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(CompleteIrp);
    FunctionRecord *record = ChildFunctionRecord(Child);
    if (record != NULL && record->IsMtp && record->Interface != NULL &&
        Urb->UrbControlVendorClassRequest.Index != record->Interface->InterfaceNumber) {
        Urb->UrbControlVendorClassRequest.Index = (USHORT)(record->Interface->InterfaceNumber & 0xFF);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TaModeRecord *ChildModeRecord(FunctionRecord *Record)
{
    if (Record == NULL || !Record->PerModeRecord || !IsMcpcFunction(Record) || Record->Interface == NULL) {
        return NULL;
    }
    TaModeRecord *modes = (TaModeRecord *)Record->Interface->AttachedRecord;
    return modes != NULL && modes->PerModeChildren ? modes : NULL;
}

static ULONG OwnedState(const TaModeRecord *Modes)
{
    return Modes->CurrentMode == MCPC_NO_MODE ? MCPC_OWNER_OWNED_NO_MODE : MCPC_OWNER_OWNED_WITH_MODE;
}

// Decides one request under the record's lock; FALSE refuses it.
static BOOLEAN ArbitrateModeRequest(TaModeRecord *Modes, FunctionRecord *Record, UCHAR Request, USHORT Value)
{
    switch (Request) {
    case MCPC_REQUEST_SELECT_MODE:
        if (Modes->OwnerRecord != NULL && Modes->OwnerRecord != Record) {
            return FALSE;
        }
        // Dropping a mode (mode 0) claims nothing.
        if (Modes->OwnerRecord == Record || Value != 0) {
            Modes->OwnerRecord = Record;
            Modes->OwnerState = OwnedState(Modes);
        }
        return TRUE;
    case MCPC_REQUEST_ACTIVATE:
        if (Modes->OwnerRecord == Record ||
            (Modes->OwnerRecord == NULL && Modes->OwnerState == MCPC_OWNER_CONFIGURED_STARTED)) {
            Modes->OwnerState = MCPC_OWNER_ACTIVATED;
            return TRUE;
        }
        return FALSE;
    case MCPC_REQUEST_DEACTIVATE:
        if (Modes->OwnerRecord != Record) {
            return FALSE;
        }
        Modes->OwnerRecord = NULL;
        Modes->OwnerState = MCPC_OWNER_FREE;
        return TRUE;
    default:
        return TRUE;
    }
}

NTSTATUS UrbVendorInterface(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(CompleteIrp);
    FunctionRecord *record = ChildFunctionRecord(Child);
    TaModeRecord *modes = ChildModeRecord(record);
    if (modes == NULL) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    KIRQL irql;
    KeAcquireSpinLock(&modes->OwnerLock, &irql);
    BOOLEAN allowed = ArbitrateModeRequest(modes, record, Urb->UrbControlVendorClassRequest.Request,
                                           Urb->UrbControlVendorClassRequest.Value);
    KeReleaseSpinLock(&modes->OwnerLock, irql);
    if (!allowed) {
        Urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_DEVICE_BUSY;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

VOID ReleaseMcpcOwnership(FunctionRecord *Record)
{
    TaModeRecord *modes = ChildModeRecord(Record);
    if (modes == NULL) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&modes->OwnerLock, &irql);
    if (modes->OwnerRecord == Record) {
        modes->OwnerRecord = NULL;
        modes->OwnerState = MCPC_OWNER_FREE;
    }
    KeReleaseSpinLock(&modes->OwnerLock, irql);
}
