// The handset plugged into the simulated host controller and configured,
// with the transfers a function driver would send it: class and vendor
// control requests, and bulk and interrupt transfers on its pipes.
#pragma once

#include <map>
#include <string>

#include "handset/handset_device.h"
#include "usb_test_support.h"

namespace tq58::test {

using devices::HandsetDevice;
using devices::HandsetOptions;

// Both views of one request: status is what the IRP ended with, usbd what the URB header holds. A
// stall, for example, shows as USBD_STATUS_STALL_PID in usbd.
struct ControlResult {
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbd = 0;
    std::vector<uint8_t> data;
};

// One bulk or interrupt transfer; done is false when the device had nothing
// to give within the wait (the request was then cancelled).
struct TransferResult {
    bool done = false;
    // Stays STATUS_PENDING when done is false: read() returns before copying the status of the
    // cancelled request.
    NTSTATUS status = STATUS_PENDING;
    std::vector<uint8_t> data;
};

class HandsetHostTest : public UsbHostTest {
protected:
    void TearDown() override
    {
        // device_ shares the handset, so this drops just the reference held here; the base class
        // then tears down with no second owner left in this class.
        handset_.reset();
        UsbHostTest::TearDown();
    }

    // Valid after plug(), which creates the handset; before that there is no object to refer to.
    HandsetDevice &handset() { return *handset_; }

    // Plugs in a handset and selects its configuration, each interface in
    // setting 0 unless `alternates` names another.
    void plug(HandsetOptions options = {}, std::map<uint8_t, uint8_t> alternates = {})
    {
        // device_ has to point at the handset before the base class's plug() runs, since that is
        // what connects the device.
        handset_ = std::make_shared<HandsetDevice>(std::move(options));
        device_ = handset_;
        UsbHostTest::plug();
        config_ = handset_->configurations()[0];
        std::map<uint8_t, std::map<uint8_t, ULONG>> pipesPerSetting; // interface -> setting -> pipes
        uint8_t number = 0, alternate = 0;
        // Walks the descriptors by their length byte. A length below 2 could not even cover the
        // length and type bytes, and 0 would keep the loop on the spot, so either ends the walk.
        for (size_t at = 0; at + 2 <= config_.size() && config_[at] >= 2; at += config_[at]) {
            if (config_[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                number = config_[at + 2];
                alternate = config_[at + 3];
                // Entered at 0 when the interface descriptor is met, so a setting without
                // endpoints still gets its entry in the request.
                pipesPerSetting[number][alternate] = 0;
            } else if (config_[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) {
                ++pipesPerSetting[number][alternate];
            }
        }
        size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        // Looking up an interface that the caller did not name inserts 0, which is how setting 0
        // becomes the default. The sizes added here must match the entry lengths written below.
        for (auto &[interface, settings] : pipesPerSetting)
            size += GET_USBD_INTERFACE_SIZE(settings[alternates[interface]]);
        UrbBuffer urb(size);
        UsbBuildSelectConfigurationRequest(urb.get(), static_cast<USHORT>(size),
                                           reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data()));
        auto *entry = &urb->UrbSelectConfiguration.Interface;
        // The entries lie back to back, and an entry's Length is the way to the next one. The map
        // keeps them in ascending order of interface number.
        for (auto &[interface, settings] : pipesPerSetting) {
            entry->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(settings[alternates[interface]]));
            entry->InterfaceNumber = interface;
            entry->AlternateSetting = alternates[interface];
            entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t *>(entry) + entry->Length);
        }
        ASSERT_EQ(run(urb.get()), STATUS_SUCCESS);
        // selectInterface() needs this handle, so plug() has to come before it.
        configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        entry = &urb->UrbSelectConfiguration.Interface;
        // The same walk again, now over entries the hub has filled with pipe handles.
        for (size_t i = 0; i < pipesPerSetting.size(); ++i) {
            notePipes(entry);
            entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t *>(entry) + entry->Length);
        }
    }

    // `pipes` is the number of endpoints in the wanted setting; the URB must have room for that
    // many pipe records.
    NTSTATUS selectInterface(uint8_t number, uint8_t alternate, ULONG pipes)
    {
        // The URB structure already contains one pipe record, so a setting without endpoints is
        // sized as if it had one; with 0 the unsigned arithmetic of the macro would wrap.
        size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(std::max<ULONG>(pipes, 1));
        UrbBuffer urb(size);
        UsbBuildSelectInterfaceRequest(urb.get(), static_cast<USHORT>(size), configurationHandle_, number, alternate);
        NTSTATUS status = run(urb.get());
        // After a refusal the recorded pipes stay as they were.
        if (NT_SUCCESS(status))
            notePipes(&urb->UrbSelectInterface.Interface);
        return status;
    }

    // A class or vendor control request (URB_FUNCTION_CLASS_INTERFACE,
    // URB_FUNCTION_VENDOR_DEVICE, ...): with `in` set it reads up to
    // `length` bytes, else it writes `out`.
    ControlResult control(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                          std::vector<uint8_t> out = {}, ULONG length = 0)
    {
        // For IN a zeroed buffer of the full length, for OUT the caller's bytes. It lives until
        // run() has returned, as the URB holds a plain pointer to it.
        std::vector<uint8_t> buffer = in ? std::vector<uint8_t>(length) : std::move(out);
        UrbBuffer urb;
        UsbBuildVendorRequest(urb.get(), function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                              in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0, 0, request, value, index,
                              buffer.empty() ? nullptr : buffer.data(), nullptr, static_cast<ULONG>(buffer.size()),
                              nullptr);
        ControlResult result;
        result.status = run(urb.get());
        result.usbd = urb->UrbHeader.Status;
        // Cuts the buffer to the length the URB reports. The minimum keeps a larger reported
        // length from growing the data with zeros that were not transferred.
        buffer.resize(std::min<size_t>(buffer.size(), urb->UrbControlVendorClassRequest.TransferBufferLength));
        result.data = std::move(buffer);
        return result;
    }
    ControlResult classOut(UCHAR request, USHORT value, std::vector<uint8_t> out = {})
    {
        return control(URB_FUNCTION_CLASS_INTERFACE, false, request, value, modemInterface(), std::move(out));
    }
    ControlResult classIn(UCHAR request, USHORT value, ULONG length)
    {
        return control(URB_FUNCTION_CLASS_INTERFACE, true, request, value, modemInterface(), {}, length);
    }

    // One IN transfer of up to `length` bytes, waiting up to `wait` of
    // virtual time for the device.
    TransferResult read(uint8_t endpoint, ULONG length = 4096, Duration wait = std::chrono::milliseconds(100))
    {
        // Buffer and URB are locals that the pending request points to, so no path may leave this
        // function before the request is done.
        std::vector<uint8_t> buffer(length);
        UrbBuffer urb;
        BuildBulk(urb.get(), pipe(endpoint), buffer.data(), length,
                  USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        SentRequest &sent = submit(urb.get());
        TransferResult result;
        result.done = machine().runUntil([&] { return sent.done; }, wait);
        if (!result.done) {
            // Nothing came within the wait. The request is cancelled and given up to a second of
            // virtual time to complete, so that the device cannot write into the buffer after it
            // is gone.
            IoCancelIrp(sent.irp);
            machine().runUntil([&] { return sent.done; }, std::chrono::seconds(1));
            EXPECT_TRUE(sent.done);
            return result;
        }
        result.status = sent.status;
        buffer.resize(urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
        result.data = std::move(buffer);
        return result;
    }

    // Everything the device has for an IN pipe now, transfer by transfer.
    std::vector<std::vector<uint8_t>> readAll(uint8_t endpoint, ULONG length = 4096)
    {
        std::vector<std::vector<uint8_t>> transfers;
        // Ends with the first read that times out or fails, so emptying a pipe costs that read's
        // full wait in virtual time. A zero-length transfer is kept as an empty element.
        for (TransferResult r = read(endpoint, length); r.done && NT_SUCCESS(r.status); r = read(endpoint, length))
            transfers.push_back(std::move(r.data));
        return transfers;
    }

    NTSTATUS write(uint8_t endpoint, const std::vector<uint8_t> &bytes)
    {
        // The URB takes a pointer to writable memory, hence a copy of the const input.
        std::vector<uint8_t> buffer = bytes;
        UrbBuffer urb;
        BuildBulk(urb.get(), pipe(endpoint), buffer.data(), static_cast<ULONG>(buffer.size()), 0);
        return run(urb.get());
    }
    NTSTATUS write(uint8_t endpoint, const std::string &text)
    {
        return write(endpoint, std::vector<uint8_t>(text.begin(), text.end()));
    }

    // The modem's answers as one string, read transfer by transfer.
    std::string modemText(std::vector<std::vector<uint8_t>> *transfers = nullptr)
    {
        // Transfer borders are lost in the joined string; pass `transfers` to get them too. The
        // text is built before the vector is moved out.
        auto all = readAll(handset().layout().modemDataIn);
        std::string text;
        for (const auto &t : all)
            text.append(t.begin(), t.end());
        if (transfers)
            *transfers = std::move(all);
        return text;
    }

    uint16_t modemInterface() { return handset().layout().modemControlInterface; }

    // The reference points into pipes_, so a later plug() or selectInterface() can invalidate it.
    const USBD_PIPE_INFORMATION &pipeInformation(uint8_t address)
    {
        auto it =
            std::find_if(pipes_.begin(), pipes_.end(), [&](const auto &p) { return p.EndpointAddress == address; });
        EXPECT_NE(it, pipes_.end());
        return *it;
    }

private:
    // A selection replaces the pipes of the endpoints it opens.
    void notePipes(PUSBD_INTERFACE_INFORMATION entry)
    {
        for (ULONG i = 0; i < entry->NumberOfPipes; ++i) {
            // Matched by address, not by handle: selecting again gives an endpoint a new handle,
            // and the old record must go or a lookup would find it first.
            std::erase_if(pipes_, [&](const auto &p) { return p.EndpointAddress == entry->Pipes[i].EndpointAddress; });
            pipes_.push_back(entry->Pipes[i]);
        }
    }

    // The same object as device_, held under its own type so that tests reach the handset's own
    // methods.
    std::shared_ptr<HandsetDevice> handset_;
};

} // namespace tq58::test
