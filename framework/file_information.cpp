// The file-information answers of a port or bus device: nothing is a file
// here, so the standard and position queries answer zeros and setting the
// end of file changes nothing.
#include "framework_internal.h"

namespace {

NTSTATUS CompleteInformationIrp(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

} // namespace

NTSTATUS QueryFileInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->IoStatus.Information = 0;
    ULONG replyLength;
    switch (stack->Parameters.QueryFile.FileInformationClass) {
    case FileStandardInformation:
        replyLength = sizeof(FILE_STANDARD_INFORMATION);
        break;
    case FilePositionInformation:
        replyLength = sizeof(FILE_POSITION_INFORMATION);
        break;
    default:
        return CompleteInformationIrp(Irp, STATUS_INVALID_PARAMETER);
    }
    // A reply cut to a short buffer would be a wrong answer given as a
    // right one: refuse it the way the I/O manager refuses such a length.
    if (stack->Parameters.QueryFile.Length < replyLength) {
        return CompleteInformationIrp(Irp, STATUS_INFO_LENGTH_MISMATCH);
    }
    Irp->IoStatus.Information =
        CopyIntoBuffer(Irp->AssociatedIrp.SystemBuffer, stack->Parameters.QueryFile.Length, 0, NULL, replyLength);
    return CompleteInformationIrp(Irp, STATUS_SUCCESS);
}

NTSTATUS SetFileInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->IoStatus.Information = 0;
    NTSTATUS status = stack->Parameters.SetFile.FileInformationClass == FileEndOfFileInformation
                          ? STATUS_SUCCESS
                          : STATUS_INVALID_PARAMETER;
    return CompleteInformationIrp(Irp, status);
}
