// The bus tests that speak for a child's function driver: the handset with
// the bus driver's package (and, for per-mode MCPC children, the function
// packages), and requests sent straight to a child device from a thread of
// their own, as a function driver at PASSIVE_LEVEL sends them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "usb_test_support.h"

namespace tq58::test {

// The index-th interface entry of a SELECT_CONFIGURATION URB.
inline PUSBD_INTERFACE_INFORMATION entryAt(PURB urb, size_t index)
{
    auto *cursor = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (size_t i = 0; i < index; ++i)
        cursor += reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor)->Length;
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
}

class ChildRequestTest : public BusPnpTest {
protected:
    // Only the bus driver's package, with the given driver-key values: the
    // children have no function driver, and the test speaks for it.
    void installBusPackage(const std::vector<std::string> &lines = {}) { installPackagesWithBusValues(lines, false); }

    void plugHandset(devices::HandsetOptions options = {})
    {
        handset_ = std::make_shared<devices::HandsetDevice>(options);
        port_ = plugModel(handset_);
    }

    PDEVICE_OBJECT child(const std::u16string &deviceIdPart)
    {
        for (const sim::PnpDeviceInfo &info : pnp().devices()) {
            if (info.parentInstancePath == kBusInstancePath && info.deviceId.find(deviceIdPart) != std::u16string::npos)
                return info.pdo;
        }
        ADD_FAILURE() << "no child " << std::string(deviceIdPart.begin(), deviceIdPart.end());
        return nullptr;
    }

    // Sends an internal IOCTL from a thread of its own, as a function
    // driver at PASSIVE_LEVEL would, and runs until it completed.
    std::unique_ptr<SentRequest> send(PDEVICE_OBJECT device, ULONG code,
                                      const std::function<void(PIO_STACK_LOCATION)> &setup)
    {
        std::unique_ptr<SentRequest> sent;
        if (device == nullptr) {
            return sent;
        }
        machine().spawnThread("function driver", [&] { sent = SendInternalIoctl(device, code, setup); });
        EXPECT_TRUE(machine().runUntil([&] { return sent && sent->done; }, std::chrono::seconds(10)));
        return sent;
    }

    NTSTATUS submit(PDEVICE_OBJECT device, PURB urb)
    {
        auto sent = send(device, IOCTL_INTERNAL_USB_SUBMIT_URB,
                         [urb](PIO_STACK_LOCATION next) { next->Parameters.Others.Argument1 = urb; });
        return sent ? sent->status : STATUS_UNSUCCESSFUL;
    }

    std::vector<uint8_t> getDescriptor(PDEVICE_OBJECT device, UCHAR type, ULONG length, NTSTATUS *status)
    {
        UrbBuffer urb;
        std::vector<uint8_t> buffer(length);
        UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0,
                                     buffer.data(), nullptr, length, nullptr);
        *status = submit(device, urb.get());
        buffer.resize(urb->UrbControlDescriptorRequest.TransferBufferLength);
        return buffer;
    }

    // A SELECT_CONFIGURATION of every interface (setting 0) of a
    // configuration descriptor, as the framework builds it.
    std::unique_ptr<UrbBuffer> selectionFor(std::vector<uint8_t> &configuration)
    {
        std::vector<std::pair<uint8_t, uint8_t>> interfaces; // number, endpoints
        for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
            if (configuration[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && configuration[at + 3] == 0)
                interfaces.emplace_back(configuration[at + 2], configuration[at + 4]);
        }
        size_t size = 40;
        for (auto &entry : interfaces)
            size += 24 + 24 * entry.second;
        auto urb = std::make_unique<UrbBuffer>(size + 64);
        (*urb)->UrbHeader.Length = static_cast<USHORT>(size);
        (*urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        (*urb)->UrbSelectConfiguration.ConfigurationDescriptor =
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
        auto *cursor = reinterpret_cast<PUCHAR>(&(*urb)->UrbSelectConfiguration.Interface);
        for (auto &entry : interfaces) {
            auto *information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
            information->Length = static_cast<USHORT>(24 + 24 * entry.second);
            information->InterfaceNumber = entry.first;
            information->NumberOfPipes = entry.second;
            for (ULONG pipe = 0; pipe < entry.second; ++pipe)
                information->Pipes[pipe].MaximumTransferSize = 4096;
            cursor += information->Length;
        }
        return urb;
    }

    std::vector<uint8_t> childConfiguration(PDEVICE_OBJECT device)
    {
        NTSTATUS status;
        std::vector<uint8_t> bytes = getDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1024, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return bytes;
    }

    NTSTATUS vendorRequest(PDEVICE_OBJECT device, UCHAR request, USHORT value, USBD_STATUS *usbd = nullptr)
    {
        UrbBuffer urb;
        urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        urb->UrbHeader.Function = URB_FUNCTION_VENDOR_INTERFACE;
        urb->UrbControlVendorClassRequest.RequestTypeReservedBits = 0;
        urb->UrbControlVendorClassRequest.Request = request;
        urb->UrbControlVendorClassRequest.Value = value;
        urb->UrbControlVendorClassRequest.Index = 0;
        NTSTATUS status = submit(device, urb.get());
        if (usbd)
            *usbd = urb->UrbHeader.Status;
        return status;
    }

    // A Plug and Play request to a child, as the manager sends it (the
    // test's children have no function driver of their own).
    NTSTATUS sendPnp(PDEVICE_OBJECT device, UCHAR minor)
    {
        std::unique_ptr<SentRequest> sent;
        machine().spawnThread("pnp", [&] {
            sent = std::make_unique<SentRequest>();
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_PNP;
            next->MinorFunction = minor;
            IoSetCompletionRoutine(irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);
            sent->irp = irp;
            sent->returned = IoCallDriver(device, irp);
        });
        EXPECT_TRUE(machine().runUntil([&] { return sent && sent->done; }, std::chrono::seconds(5)));
        return sent ? sent->status : STATUS_UNSUCCESSFUL;
    }

    std::shared_ptr<devices::HandsetDevice> handset_;
    uint32_t port_ = 0;
};

// Per-mode MCPC children share one interface, one owner at a time.
class McpcOwnershipTest : public ChildRequestTest {
protected:
    void SetUp() override
    {
        ChildRequestTest::SetUp();
        installBusPackage({"HKR,,EnableChildPerTAMode,0x00010001,1"});
        devices::HandsetOptions options;
        options.shape = devices::HandsetShape::Mcpc;
        plugHandset(options);
        first_ = child(u"Link_00&Mode_01");
        second_ = child(u"Link_00&Mode_02");
        ASSERT_NE(first_, nullptr);
        ASSERT_NE(second_, nullptr);
    }

    NTSTATUS selectOwnConfiguration(PDEVICE_OBJECT device)
    {
        std::vector<uint8_t> configuration = childConfiguration(device);
        auto select = selectionFor(configuration);
        return submit(device, select->get());
    }

    PDEVICE_OBJECT first_ = nullptr;
    PDEVICE_OBJECT second_ = nullptr;
};

// The serialised queue: one request of all children in flight, the others
// waiting in order; bulk transfers are not held.
class SerializedQueueTest : public ChildRequestTest {
protected:
    struct StringRequest {
        UrbBuffer urb;
        std::vector<uint8_t> buffer = std::vector<uint8_t>(255);
        std::unique_ptr<SentRequest> sent;
    };

    void startStringRequest(PDEVICE_OBJECT device, StringRequest &request)
    {
        UsbBuildGetDescriptorRequest(request.urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_STRING_DESCRIPTOR_TYPE, 0, 0, request.buffer.data(), nullptr, 255, nullptr);
        machine().spawnThread("function driver", [&, device] {
            request.sent = SendInternalIoctl(device, IOCTL_INTERNAL_USB_SUBMIT_URB, request.urb.get());
        });
        machine().runUntil([&] { return request.sent != nullptr; }, std::chrono::seconds(1));
    }

    void abortWithoutPipe(PDEVICE_OBJECT device)
    {
        UrbBuffer abort;
        abort->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        abort->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        EXPECT_EQ(submit(device, abort.get()), STATUS_SUCCESS);
    }
};

} // namespace tq58::test
