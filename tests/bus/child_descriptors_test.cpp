// A child's own view of its function: the device descriptor with one
// configuration and a configuration descriptor of the function's
// interfaces only, into a buffer or an MDL.
#include <gtest/gtest.h>

#include "child_request_fixture.h"

namespace tq58::test {
namespace {

namespace desc = devices::descriptors;

// Interfaces 2 and 3 of the default handset: the configuration header, both
// interfaces with their descriptors, no association, two interfaces.
TEST_F(ChildRequestTest, ChildSeesOnlyItsFunctionsInterfaces)
{
    installBusPackage();
    plugHandset();
    std::vector<uint8_t> bytes = childConfiguration(child(u"Mi_02"));
    ASSERT_GE(bytes.size(), 9u);
    auto *descriptor = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR *>(bytes.data());
    EXPECT_EQ(descriptor->bNumInterfaces, 2);
    EXPECT_EQ(descriptor->wTotalLength, bytes.size());
    EXPECT_EQ(descriptor->bConfigurationValue, 1);
    std::vector<uint8_t> interfaces;
    for (size_t at = 0; at + 2 <= bytes.size(); at += bytes[at]) {
        ASSERT_GE(bytes[at], 2);
        EXPECT_NE(bytes[at + 1], 0x0B) << "an interface association at " << at;
        if (bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            interfaces.push_back(bytes[at + 2]);
    }
    EXPECT_EQ(interfaces, (std::vector<uint8_t>{2, 3}));

    // The modem's function comes after an association that the child does
    // not see either.
    std::vector<uint8_t> modem = childConfiguration(child(u"Mi_00"));
    ASSERT_GE(modem.size(), 18u);
    EXPECT_EQ(modem[9 + 1], USB_INTERFACE_DESCRIPTOR_TYPE);
    EXPECT_EQ(reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR *>(modem.data())->bNumInterfaces, 2);
}

TEST_F(ChildRequestTest, DeviceDescriptorHasOneConfigurationAndFitsTheBuffer)
{
    installBusPackage();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_04");
    NTSTATUS status;
    std::vector<uint8_t> whole = getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 64, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(whole.size(), 18u);
    EXPECT_EQ(whole[17], 1);
    std::vector<uint8_t> head = getDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 8, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(head, std::vector<uint8_t>(whole.begin(), whole.begin() + 8));
}

// The transfer buffer described only by an MDL: the answer goes through the
// MDL's mapping and never past its byte count.
TEST_F(ChildRequestTest, DescriptorIntoAnMdlStopsAtItsByteCount)
{
    installBusPackage();
    plugHandset();
    std::vector<uint8_t> buffer(64, 0xEE);
    PMDL mdl = IoAllocateMdl(buffer.data(), 8, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    UrbBuffer urb;
    UsbBuildGetDescriptorRequest(urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE,
                                 0, 0, nullptr, mdl, 64, nullptr);
    EXPECT_EQ(submit(child(u"Mi_04"), urb.get()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 8u);
    EXPECT_EQ(buffer[0], 18);
    EXPECT_EQ(buffer[8], 0xEE);
    IoFreeMdl(mdl);
}

// An interface association that stands inside an interface block is left
// out of the child's copy; the block's other descriptors follow in order.
TEST_F(ChildRequestTest, AssociationInsideABlockIsLeftOut)
{
    installBusPackage();
    auto device = std::make_shared<devices::ScriptableDevice>(
        desc::device(0x1B3C, 0x0A25, 0x0100, 0, 0, 0, 3),
        std::vector<std::vector<uint8_t>>{
            desc::configuration(1, {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64),
                                    desc::association(1, 1, 0xFF), desc::endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 64),
                                    desc::interface(1, 0, 0, 0xFF)})});
    device->setString(3, u"358005800000001");
    plugModel(device);
    std::vector<uint8_t> bytes = childConfiguration(child(u"Mi_00"));
    std::vector<uint8_t> expected =
        desc::configuration(1, {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 64),
                                desc::endpoint(0x01, USB_ENDPOINT_TYPE_BULK, 64)});
    EXPECT_EQ(bytes, expected);
}

} // namespace
} // namespace tq58::test
