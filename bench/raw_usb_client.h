// What a benchmark needs to talk to a hub PDO the way a function driver
// does, without one: URBs sent on IRPs of its own, from the test thread.
#pragma once

#include <algorithm>
#include <vector>

#include "kernel/machine.h"
#include "kernel_api.h"

namespace tq58::bench {

struct UrbCompletion {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

inline NTSTATUS RecordUrbCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *completion = static_cast<UrbCompletion *>(context);
    completion->done = true;
    completion->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a URB to the PDO on the given IRP (the caller keeps both until the
// completion is done).
inline void SendUrb(PDEVICE_OBJECT pdo, PIRP irp, PURB urb, UrbCompletion &completion)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, RecordUrbCompletion, &completion, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, irp);
}

// Sends one URB to the PDO and lets the machine run until it is back.
inline NTSTATUS SubmitUrbAndWait(sim::Machine &machine, PDEVICE_OBJECT pdo, PURB urb)
{
    UrbCompletion completion;
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    SendUrb(pdo, irp, urb, completion);
    if (!completion.done)
        machine.runUntil([&] { return completion.done; }, std::chrono::seconds(1));
    IoFreeIrp(irp);
    return completion.done ? completion.status : STATUS_IO_TIMEOUT;
}

// Selects a configuration whose first interface has `pipeCount` pipes, each
// taking transfers of up to maximumTransferSize; returns its pipes (none
// when the selection failed).
inline std::vector<USBD_PIPE_INFORMATION> SelectFirstInterface(sim::Machine &machine, PDEVICE_OBJECT pdo,
                                                               std::vector<uint8_t> &configuration, unsigned pipeCount,
                                                               ULONG maximumTransferSize)
{
    auto *descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
    const size_t size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, pipeCount);
    // Never smaller than a URB, so that the union reads in bounds.
    std::vector<uint64_t> storage(std::max(size, sizeof(URB)) / 8 + 1, 0);
    auto *urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), descriptor);
    PUSBD_INTERFACE_INFORMATION interface = &urb->UrbSelectConfiguration.Interface;
    interface->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipeCount));
    interface->InterfaceNumber = 0;
    interface->AlternateSetting = 0;
    for (unsigned i = 0; i < pipeCount; ++i)
        interface->Pipes[i].MaximumTransferSize = maximumTransferSize;
    if (!NT_SUCCESS(SubmitUrbAndWait(machine, pdo, urb)))
        return {};
    return std::vector<USBD_PIPE_INFORMATION>(interface->Pipes, interface->Pipes + interface->NumberOfPipes);
}

inline USBD_PIPE_HANDLE PipeOf(const std::vector<USBD_PIPE_INFORMATION> &pipes, uint8_t endpointAddress)
{
    for (const auto &pipe : pipes)
        if (pipe.EndpointAddress == endpointAddress)
            return pipe.PipeHandle;
    return nullptr;
}

} // namespace tq58::bench
