// A machine with the host controller and one scriptable device, and a small
// client that sends internal IOCTLs to the device's PDO the way a function
// driver would, recording how and when each completes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "kernel/machine.h"
#include "machine_fixture.h"
#include "scriptable/scriptable_device.h"
#include "sim/nt_io.h"
#include "usb/host_controller.h"

namespace tq58::test {

using devices::ScriptableDevice;
using devices::UsbFault;
namespace desc = devices::descriptors;

// One request and its outcome. RecordCompletion writes here through a plain pointer, so the object
// must keep its address until the request completes; that is why it is handed around in a
// unique_ptr.
struct SentRequest {
    PIRP irp = nullptr;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    // What IoCallDriver returned, kept apart from the final status: a request can return
    // STATUS_PENDING and later complete with another status.
    NTSTATUS returned = STATUS_PENDING;
    KIRQL completionIrql = PASSIVE_LEVEL;
    Duration completedAt{};

    ~SentRequest()
    {
        // Until completion the IRP belongs to the driver that holds it, so only a finished one may
        // be freed here.
        if (irp && done)
            IoFreeIrp(irp);
    }
};

// Runs in the context of whoever completes the IRP, possibly before IoCallDriver has returned to
// the sender.
inline NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *sent = static_cast<SentRequest *>(context);
    sent->done = true;
    sent->status = irp->IoStatus.Status;
    sent->completionIrql = KeGetCurrentIrql();
    // Machine time, so a test can compare it with delays it set up itself.
    sent->completedAt = sim::Machine::current().now();
    // Stops the I/O manager from processing the IRP further. It stays allocated for its
    // SentRequest, whose destructor frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends an internal device control to a device object; setup fills in the
// parameters of the next stack location.
inline std::unique_ptr<SentRequest> SendInternalIoctl(PDEVICE_OBJECT target, ULONG code,
                                                      const std::function<void(PIO_STACK_LOCATION)> &setup)
{
    auto sent = std::make_unique<SentRequest>();
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    // A driver that completes the IRP without setting a status leaves this value, which cannot be
    // mistaken for success, since STATUS_SUCCESS is zero.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    // Called after the function and control code are set, so it can add to them, and before the
    // completion routine is stored in the same stack location.
    setup(next);
    // The three TRUE values ask for the routine on success, on error and on cancellation, so no
    // outcome goes unrecorded.
    IoSetCompletionRoutine(irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);
    // Stored before the call because the driver may complete the request inside it; the record is
    // then already whole.
    sent->irp = irp;
    sent->returned = IoCallDriver(target, irp);
    return sent;
}

// The same with Argument1, as most internal USB requests take their argument.
inline std::unique_ptr<SentRequest> SendInternalIoctl(PDEVICE_OBJECT target, ULONG code, PVOID argument1)
{
    // Only the pointer travels in the IRP, so what it points to, usually a URB, must live until
    // the request completes.
    return SendInternalIoctl(target, code, [argument1](PIO_STACK_LOCATION next) { next->Parameters.Others.Argument1 = argument1; });
}

// An idle notification: the callback record goes in Type3InputBuffer.
inline std::unique_ptr<SentRequest> SendIdleNotification(PDEVICE_OBJECT target, PUSB_IDLE_CALLBACK_INFO info)
{
    // Type3InputBuffer does not share storage with Argument1 in the parameter union, so the
    // simpler overload above cannot carry this request.
    return SendInternalIoctl(target, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, [info](PIO_STACK_LOCATION next) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = info;
        next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    });
}

// Storage for a URB of any size, zeroed.
class UrbBuffer {
public:
    // Rounds up to whole 8-byte words and adds one spare: 20 bytes give 27 / 8 + 1 = 4 words, or
    // 32 bytes.
    explicit UrbBuffer(size_t size = sizeof(URB)) : bytes_((size + 7) / 8 + 1, 0) {}
    PURB get() { return reinterpret_cast<PURB>(bytes_.data()); }
    PURB operator->() { return get(); }

private:
    // Words of 64 bits and not bytes, so that the pointers inside a URB are properly aligned.
    std::vector<uint64_t> bytes_;
};

// The device most tests use: a vendor interface with two settings and a
// data-class interface without endpoints.
inline std::vector<uint8_t> TestDeviceDescriptor(uint8_t serialIndex = 3)
{
    // The default serial index is the string "SN0042" that the fixture sets; the two indexes
    // before it name the maker and product strings.
    return desc::device(0x1B3C, 0x0A25, 0x0102, 0, 1, 2, serialIndex);
}

// Setting 0 of interface 0 has three endpoints and setting 1 has one. selectConfiguration repeats
// these counts, so the two must change together. Only the bulk endpoints of setting 0 follow the
// parameter.
inline std::vector<uint8_t> TestConfiguration(uint16_t bulkPacketSize = 64)
{
    return desc::configuration(1, {desc::interface(0, 0, 3, 0xFF),
                                   desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, bulkPacketSize),
                                   desc::endpoint(0x02, USB_ENDPOINT_TYPE_BULK, bulkPacketSize),
                                   desc::endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 16, 10),
                                   desc::interface(0, 1, 1, 0xFF),
                                   desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 32),
                                   desc::interface(1, 0, 0, 0x0A)});
}

// The device exists after SetUp but is not attached. A test calls plug first, then
// selectConfiguration, and only then can pipe return a handle.
class UsbHostTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        device_ = std::make_shared<ScriptableDevice>(TestDeviceDescriptor(), std::vector<std::vector<uint8_t>>{TestConfiguration()});
        device_->setString(1, u"Maker");
        device_->setString(2, u"Test Handset");
        device_->setString(3, u"SN0042");
    }
    void TearDown() override
    {
        // Finished IRPs are freed and the device reference is dropped before the base class tears
        // down, since IoFreeIrp belongs to the simulated kernel.
        sent_.clear();
        device_.reset();
        MachineTest::TearDown();
    }

    usb::HostController &hc() { return machine().component<usb::HostController>(); }
    ScriptableDevice &device() { return *device_; }

    void plug()
    {
        port_ = hc().connect(device_);
        pdo_ = hc().pdo(port_);
        // A failed ASSERT returns from plug only; the calling test goes on.
        ASSERT_NE(pdo_, nullptr);
    }

    // The reference stays valid when later requests make sent_ grow, because the vector holds
    // pointers. The URB is not copied and must outlive the request.
    SentRequest &submit(PURB urb)
    {
        sent_.push_back(SendInternalIoctl(pdo_, IOCTL_INTERNAL_USB_SUBMIT_URB, urb));
        return *sent_.back();
    }

    // Submits and lets the machine run until the request completed.
    NTSTATUS run(PURB urb)
    {
        SentRequest &sent = submit(urb);
        // The time limit turns a request that never completes into a failed check instead of a
        // test that hangs.
        machine().runUntil([&] { return sent.done; }, std::chrono::seconds(10));
        EXPECT_TRUE(sent.done);
        return sent.status;
    }

    // Selects the test configuration with interface 0 in setting `alternate`.
    NTSTATUS selectConfiguration(uint8_t alternate = 0)
    {
        // The URB points at this descriptor, so it is copied into a member that outlives the call.
        config_ = device_->configurations().front();
        auto *cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data());
        uint8_t pipes0 = alternate == 0 ? 3 : 1;
        size_t size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, pipes0 + 0);
        // The record of an interface without pipes is shorter than its C type, which declares one
        // pipe. The extra room keeps that whole type inside the buffer.
        select_ = std::make_unique<UrbBuffer>(size + sizeof(USBD_PIPE_INFORMATION));
        PURB urb = select_->get();
        UsbBuildSelectConfigurationRequest(urb, (USHORT)size, cd);
        auto *first = &urb->UrbSelectConfiguration.Interface;
        first->Length = (USHORT)GET_USBD_INTERFACE_SIZE(pipes0);
        first->InterfaceNumber = 0;
        first->AlternateSetting = alternate;
        // The transfer limit is the caller's input for each pipe; addresses and handles are filled
        // in by the host side.
        for (unsigned i = 0; i < pipes0; ++i)
            first->Pipes[i].MaximumTransferSize = maximumTransferSize_;
        // Interface records lie back to back, and the next one is found by adding Length, so the
        // first Length must be set before this line.
        auto *second = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t *>(first) + first->Length);
        second->Length = (USHORT)GET_USBD_INTERFACE_SIZE(0);
        // The alternate setting stays zero from the zeroed buffer. The interface has no endpoints,
        // so only the pipes of the first record are collected below.
        second->InterfaceNumber = 1;
        NTSTATUS status = run(urb);
        if (NT_SUCCESS(status)) {
            for (unsigned i = 0; i < first->NumberOfPipes; ++i)
                pipes_.push_back(first->Pipes[i]);
            configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        }
        return status;
    }

    // The address includes the direction bit. An endpoint outside the selected setting gives null,
    // such as 0x02 in setting 1.
    USBD_PIPE_HANDLE pipe(uint8_t address) const
    {
        for (const auto &p : pipes_)
            if (p.EndpointAddress == address)
                return p.PipeHandle;
        return nullptr;
    }

    std::shared_ptr<ScriptableDevice> device_;
    // Read only while selectConfiguration builds its request, so a test that wants another limit
    // must set it before that call.
    ULONG maximumTransferSize_ = 4096;
    uint32_t port_ = 0;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::vector<std::unique_ptr<SentRequest>> sent_;
    std::vector<uint8_t> config_;
    std::unique_ptr<UrbBuffer> select_;
    std::vector<USBD_PIPE_INFORMATION> pipes_;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
};

// Passes the buffer by address with no MDL and no linked URB. The flags carry the direction, and
// the same layout serves the interrupt pipe.
inline void BuildBulk(PURB urb, USBD_PIPE_HANDLE pipe, void *buffer, ULONG length, ULONG flags)
{
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr,
                                           length, flags, nullptr);
}

}  // namespace tq58::test
