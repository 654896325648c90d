// The children's URBs: each is checked against the URB-function table, its
// chain is examined, the handlers that give the child its own view of the
// composite device answer or adjust it, and the rest goes to the bus device,
// through the serialised queue for the functions that must not overlap with
// other children's requests. The file ends in the table and ChildSubmitUrb,
// which dispatches through it.
#include "bus.h"

NTSTATUS UrbAbortPipe(ChildPdoExtension *Child, PIRP Irp, PURB Urb, PUCHAR CompleteIrp)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(CompleteIrp);
    if (Urb->UrbPipeRequest.PipeHandle != NULL) {
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Without a pipe: the child's serialised requests are given up. The
    // URB keeps the pending status it was given.
    BusExtension *bus = ChildBusExtension(Child);
    QueueCancelByOwner(&bus->RequestQueue, UrbOwnerMatches, ChildFunctionRecord(Child));
    return STATUS_SUCCESS;
}

#define S URB_FLAG_SERIALIZE
#define P URB_FLAG_PASSIVE
#define N URB_FLAG_NOT_CHAINED

// Minimum lengths of the 64-bit layouts. The two reserved functions have no
// transfer layout, so no chain link can be read from them: they are neither
// chained nor chain-walked.
static const UrbFunctionRow UrbFunctionTable[URB_FUNCTION_LIMIT + 1] = {
    {40, S | P | N, UrbSelectConfiguration}, // 0x00 SELECT_CONFIGURATION
    {56, S | P | N, UrbSelectInterface},     // 0x01 SELECT_INTERFACE
    {40, P | N, UrbAbortPipe},               // 0x02 ABORT_PIPE
    {24, N, NULL},                           // 0x03 TAKE_FRAME_LENGTH_CONTROL
    {24, N, NULL},                           // 0x04 RELEASE_FRAME_LENGTH_CONTROL
    {32, N, NULL},                           // 0x05 GET_FRAME_LENGTH
    {32, N, NULL},                           // 0x06 SET_FRAME_LENGTH
    {32, N, NULL},                           // 0x07 GET_CURRENT_FRAME_NUMBER
    {136, 0, NULL},                          // 0x08 CONTROL_TRANSFER
    {128, 0, NULL},                          // 0x09 BULK_OR_INTERRUPT_TRANSFER
    {152, 0, NULL},                          // 0x0A ISOCH_TRANSFER
    {136, S, UrbGetDescriptor},              // 0x0B GET_DESCRIPTOR_FROM_DEVICE
    {136, S, UrbFilterSetRequest},           // 0x0C SET_DESCRIPTOR_TO_DEVICE
    {136, S, UrbFilterSetRequest},           // 0x0D SET_FEATURE_TO_DEVICE
    {136, S, NULL},                          // 0x0E SET_FEATURE_TO_INTERFACE
    {136, S, NULL},                          // 0x0F SET_FEATURE_TO_ENDPOINT
    {136, S, NULL},                          // 0x10 CLEAR_FEATURE_TO_DEVICE
    {136, S, NULL},                          // 0x11 CLEAR_FEATURE_TO_INTERFACE
    {136, S, NULL},                          // 0x12 CLEAR_FEATURE_TO_ENDPOINT
    {136, S, NULL},                          // 0x13 GET_STATUS_FROM_DEVICE
    {136, S, NULL},                          // 0x14 GET_STATUS_FROM_INTERFACE
    {136, S, NULL},                          // 0x15 GET_STATUS_FROM_ENDPOINT
    {24, N, NULL},                           // 0x16 reserved
    {136, S, NULL},                          // 0x17 VENDOR_DEVICE
    {136, S, UrbVendorInterface},            // 0x18 VENDOR_INTERFACE
    {136, S, NULL},                          // 0x19 VENDOR_ENDPOINT
    {136, S, NULL},                          // 0x1A CLASS_DEVICE
    {136, S, UrbClassInterface},             // 0x1B CLASS_INTERFACE
    {136, S, NULL},                          // 0x1C CLASS_ENDPOINT
    {24, N, NULL},                           // 0x1D reserved
    {40, P | N, NULL},                       // 0x1E SYNC_RESET_PIPE_AND_CLEAR_STALL
    {136, S, NULL},                          // 0x1F CLASS_OTHER
    {136, S, NULL},                          // 0x20 VENDOR_OTHER
    {136, S, NULL},                          // 0x21 GET_STATUS_FROM_OTHER
    {136, S, NULL},                          // 0x22 CLEAR_FEATURE_TO_OTHER
    {136, S, NULL},                          // 0x23 SET_FEATURE_TO_OTHER
    {136, S, NULL},                          // 0x24 GET_DESCRIPTOR_FROM_ENDPOINT
    {136, S, NULL},                          // 0x25 SET_DESCRIPTOR_TO_ENDPOINT
    {136, S, UrbGetConfiguration},           // 0x26 GET_CONFIGURATION
    {136, S, NULL},                          // 0x27 GET_INTERFACE
    {136, S, NULL},                          // 0x28 GET_DESCRIPTOR_FROM_INTERFACE
    {136, S, NULL},                          // 0x29 SET_DESCRIPTOR_TO_INTERFACE
};

#undef S
#undef P
#undef N

const UrbFunctionRow *FindUrbFunctionRow(ULONG Function)
{
    return Function <= URB_FUNCTION_LIMIT ? &UrbFunctionTable[Function] : NULL;
}

// A chain member must say how long it is: a length of 0 would leave the
// member's size, and with it the place of its own link, unknown.
BOOLEAN CheckLinkedUrb(PURB Urb, PULONG Function, const UrbFunctionRow **Row)
{
    if (Urb == NULL || Urb->UrbHeader.Length < URB_HEADER_LENGTH) {
        return FALSE;
    }
    const UrbFunctionRow *row = FindUrbFunctionRow(Urb->UrbHeader.Function);
    if (row == NULL) {
        return FALSE;
    }
    *Function = Urb->UrbHeader.Function;
    *Row = row;
    return Urb->UrbHeader.Length >= row->MinimumLength;
}

// Checks every member of the URB's chain; a member with the serialise flag
// serialises the whole request. Only functions with a transfer layout (and a
// link in it) are walked, and a chain longer than URB_CHAIN_LIMIT, which
// includes every chain that loops, is refused.
static BOOLEAN CheckUrbChain(PURB Urb, PBOOLEAN Serialize)
{
    PURB member = Urb->UrbBulkOrInterruptTransfer.UrbLink;
    for (ULONG count = 0; member != NULL; ++count) {
        ULONG function = 0;
        const UrbFunctionRow *row = NULL;
        if (count >= URB_CHAIN_LIMIT || !CheckLinkedUrb(member, &function, &row) ||
            (row->Flags & URB_FLAG_NOT_CHAINED) != 0) {
            return FALSE;
        }
        if ((row->Flags & URB_FLAG_SERIALIZE) != 0) {
            *Serialize = TRUE;
        }
        member = member->UrbBulkOrInterruptTransfer.UrbLink;
    }
    return TRUE;
}

static NTSTATUS PassUrbToBusDevice(ChildPdoExtension *Child, PIRP Irp)
{
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Child->Context.PhysicalDeviceObject, Irp);
}

NTSTATUS ChildSubmitUrb(ChildPdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, PUCHAR CompleteIrp)
{
    PURB urb = (PURB)Stack->Parameters.Others.Argument1;
    // What is too short or unknown goes to the hub untouched, which answers
    // it.
    const UrbFunctionRow *row = NULL;
    if (urb != NULL && urb->UrbHeader.Length >= URB_HEADER_LENGTH) {
        row = FindUrbFunctionRow(urb->UrbHeader.Function);
    }
    if (row == NULL || urb->UrbHeader.Length < row->MinimumLength) {
        *CompleteIrp = 0;
        return PassUrbToBusDevice(Child, Irp);
    }
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    BOOLEAN serialize = (row->Flags & URB_FLAG_SERIALIZE) != 0;
    if ((row->Flags & URB_FLAG_NOT_CHAINED) == 0 && !CheckUrbChain(urb, &serialize)) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        urb->UrbHeader.Status = USBD_STATUS_REQUEST_FAILED;
        return STATUS_NOT_SUPPORTED;
    }
    if (row->Handler != NULL) {
        NTSTATUS status = row->Handler(Child, Irp, urb, CompleteIrp);
        if (!*CompleteIrp || status != STATUS_MORE_PROCESSING_REQUIRED) {
            return status;
        }
    }
    *CompleteIrp = 0;
    if (!serialize) {
        return PassUrbToBusDevice(Child, Irp);
    }
    BusExtension *bus = ChildBusExtension(Child);
    Irp->Tail.Overlay.DriverContext[1] = ChildFunctionRecord(Child);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    return QueueStartRequest(&bus->RequestQueue, bus->BusFdo, Irp, FALSE);
}
