// The scriptable device on its own: standard requests from its descriptors,
// handlers, faults and endpoint data, as the host controller asks for them.
#include <gtest/gtest.h>

#include "scriptable/scriptable_device.h"

namespace tq58::test {
namespace {

using devices::ControlMatch;
using devices::ScriptableDevice;
using devices::UsbFault;
using usb::UsbDeviceReply;
using usb::UsbSetupPacket;
namespace desc = devices::descriptors;

// Keeps the address of each endpointReady call in call order, duplicates included, so a test can
// check how often the device signalled as well as for which endpoint.
struct RecordingLink : usb::UsbDeviceLink {
    std::vector<uint8_t> ready;
    void endpointReady(uint8_t address) override { ready.push_back(address); }
};

// One interface with two settings: setting 0 has bulk IN 0x81 and bulk OUT 0x02 with 64-byte
// packets, setting 1 has no endpoints. The requests in the tests below rely on configuration value
// 1 being the only one offered.
class ScriptableDeviceTest : public ::testing::Test {
protected:
    ScriptableDeviceTest()
        : device_(desc::device(0x1234, 0x5678, 0x0100, 0, 0, 1, 0),
                  {desc::configuration(1, {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, 2, 64),
                                           desc::endpoint(0x02, 2, 64), desc::interface(0, 1, 0, 0xFF)},
                                       0xC0)})
    {
        // The device is given a plain pointer, so link_ is declared before device_ and is
        // destroyed after it.
        device_.connected(&link_);
        device_.setString(1, u"Phone");
    }

    UsbDeviceReply control(UsbSetupPacket setup, std::vector<uint8_t> out = {})
    {
        // The setup fields stand in wire order: request type, request, value, index, length. The
        // out bytes live in the parameter and last only until this call returns.
        return device_.control(setup, out);
    }

    RecordingLink link_;
    ScriptableDevice device_;
};

TEST_F(ScriptableDeviceTest, DescriptorsAreCutToTheRequestedLength)
{
    // Request 6 is GET_DESCRIPTOR; the high byte of the value is the descriptor type and the low
    // byte its index. A host reads 8 bytes first like this to learn the packet size of endpoint 0.
    auto reply = control({0x80, 6, 0x0100, 0, 8});
    EXPECT_EQ(reply.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(reply.data.size(), 8u);
    // Asking for more than there is returns the real size without padding: 9 + 9 + 7 + 7 + 9 = 41
    // bytes.
    reply = control({0x80, 6, 0x0200, 0, 1000});
    EXPECT_EQ(reply.data.size(), device_.configurations()[0].size());
    // Byte 2 is only the low byte of the total length, which is enough here because 41 fits in one
    // byte.
    EXPECT_EQ(reply.data[2], device_.configurations()[0].size());
    EXPECT_EQ(reply.data[4], 1);  // one interface (two settings)

    // String index 0 is the list of languages, not a text: length 4, type 3, then 0x0409 with the
    // low byte first.
    reply = control({0x80, 6, 0x0300, 0, 255});
    EXPECT_EQ(reply.data, (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    // Five UTF-16 units take 10 bytes, and the two header bytes make the length 12.
    reply = control({0x80, 6, 0x0301, 0x0409, 255});
    EXPECT_EQ(reply.data, (std::vector<uint8_t>{12, 3, 'P', 0, 'h', 0, 'o', 0, 'n', 0, 'e', 0}));
    // Missing descriptors stall.
    EXPECT_EQ(control({0x80, 6, 0x0305, 0x0409, 255}).status, USBD_STATUS_STALL_PID);
    // The low byte asks for configuration index 1, but the device has only index 0.
    EXPECT_EQ(control({0x80, 6, 0x0201, 0, 255}).status, USBD_STATUS_STALL_PID);
}

TEST_F(ScriptableDeviceTest, ConfigurationAndInterfaceState)
{
    // Request 9 is SET_CONFIGURATION. Value 2 is not offered, and the refused request must leave
    // the device unconfigured, which the next line relies on.
    EXPECT_EQ(control({0x00, 9, 2, 0, 0}).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(control({0x01, 11, 1, 0, 0}).status, USBD_STATUS_STALL_PID);  // not configured
    EXPECT_EQ(control({0x00, 9, 1, 0, 0}).status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(control({0x80, 8, 0, 0, 1}).data, std::vector<uint8_t>{1});
    EXPECT_EQ(control({0x01, 11, 1, 0, 0}).status, USBD_STATUS_SUCCESS);
    // Request 10 reads back the setting that request 11 has just selected on interface 0.
    EXPECT_EQ(control({0x81, 10, 0, 0, 1}).data, std::vector<uint8_t>{1});
    EXPECT_EQ(control({0x01, 11, 2, 0, 0}).status, USBD_STATUS_STALL_PID);
    // Self-powered (0xC0), remote wake-up off then on.
    EXPECT_EQ(control({0x80, 0, 0, 0, 2}).data, (std::vector<uint8_t>{1, 0}));
    // SET_FEATURE with feature 1 turns on remote wake-up, which is bit 1 of the device status;
    // with the self-powered bit 0 the status becomes 1 + 2 = 3.
    EXPECT_EQ(control({0x00, 3, 1, 0, 0}).status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(control({0x80, 0, 0, 0, 2}).data, (std::vector<uint8_t>{3, 0}));
    // A bus reset returns the device to its unconfigured state and also drops the wake-up
    // permission the host gave.
    device_.busReset();
    EXPECT_EQ(device_.currentConfiguration(), 0);
    EXPECT_FALSE(device_.remoteWakeupEnabled());
}

TEST_F(ScriptableDeviceTest, HandlersAndUnhandledRequests)
{
    // With no handler registered, a vendor request stalls. It still goes into the request log
    // counted at the end of the test.
    EXPECT_EQ(control({0xC0, 0x10, 0, 0, 4}).status, USBD_STATUS_STALL_PID);
    device_.onControl(ControlMatch::request(0xC0, 0x10), [](const UsbSetupPacket &, std::span<const uint8_t>) {
        return UsbDeviceReply::ok({1});
    });
    // Fields left out of the match accept anything, so this one also fits request type 0xC0. Value
    // 7 fits both handlers, while value 0 fits only the first.
    device_.onControl({.bRequest = 0x10, .wValue = 7}, [](const UsbSetupPacket &s, std::span<const uint8_t>) {
        return UsbDeviceReply::ok({static_cast<uint8_t>(s.wValue)});
    });
    EXPECT_EQ(control({0xC0, 0x10, 0, 0, 4}).data, std::vector<uint8_t>{1});
    EXPECT_EQ(control({0xC0, 0x10, 7, 0, 4}).data, std::vector<uint8_t>{7});  // the newest match answers
    std::vector<uint8_t> seen;
    device_.onControl(ControlMatch::request(0x21, 0x20), [&](const UsbSetupPacket &, std::span<const uint8_t> out) {
        // A span does not own its bytes, so they are copied out before the handler returns.
        seen.assign(out.begin(), out.end());
        return UsbDeviceReply::ok();
    });
    EXPECT_EQ(control({0x21, 0x20, 0, 0, 3}, {0x80, 0x25, 0}).status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<uint8_t>{0x80, 0x25, 0}));
    // The stalled request, the two vendor reads and the class write make four; registering a
    // handler adds nothing.
    EXPECT_EQ(device_.controlRequests().size(), 4u);
}

TEST_F(ScriptableDeviceTest, FaultsHitTheirCountOfRequests)
{
    // The count limits the fault to two matching requests; the third gets the normal descriptor
    // again without the fault being removed by hand.
    device_.failControl(ControlMatch::request(0x80, 6), UsbFault::stall(2));
    EXPECT_EQ(control({0x80, 6, 0x0100, 0, 18}).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(control({0x80, 6, 0x0100, 0, 18}).status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(control({0x80, 6, 0x0100, 0, 18}).status, USBD_STATUS_SUCCESS);

    // The reply is marked pending as well as neverCompletes, so code that looks only at pending
    // still treats the request as unfinished.
    device_.failControl(ControlMatch::any(), UsbFault::neverCompletes());
    auto reply = control({0x80, 8, 0, 0, 1});
    EXPECT_TRUE(reply.pending);
    EXPECT_TRUE(reply.neverCompletes);

    // A device that is gone answers the control endpoint and the data endpoints alike with
    // DEVICE_GONE, until the flag is cleared.
    device_.setGone(true);
    EXPECT_EQ(control({0x80, 8, 0, 0, 1}).status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(device_.inPacket(0x81, 64).status, USBD_STATUS_DEVICE_GONE);
    device_.setGone(false);
    EXPECT_EQ(control({0x80, 8, 0, 0, 1}).status, USBD_STATUS_SUCCESS);
}

TEST_F(ScriptableDeviceTest, InMessagesTravelAsPackets)
{
    // An endpoint with nothing queued answers pending, not success with no data; the two must stay
    // distinct because an empty message is real data.
    EXPECT_TRUE(device_.inPacket(0x81, 64).pending);
    // With 64-byte packets this message comes out as 64 + 36 bytes. The short second packet marks
    // its end.
    device_.pushIn(0x81, std::vector<uint8_t>(100, 1));
    // An empty push is a message of its own and must come out as a zero-length packet, not vanish
    // from the queue.
    device_.pushIn(0x81, {});
    // Each push signals the link once, even while earlier data is still waiting.
    EXPECT_EQ(link_.ready, (std::vector<uint8_t>{0x81, 0x81}));
    EXPECT_EQ(device_.inPacket(0x81, 64).data.size(), 64u);
    EXPECT_EQ(device_.inPacket(0x81, 64).data.size(), 36u);
    auto zlp = device_.inPacket(0x81, 64);
    EXPECT_FALSE(zlp.pending);
    EXPECT_TRUE(zlp.data.empty());
    EXPECT_TRUE(device_.inPacket(0x81, 64).pending);
}

TEST_F(ScriptableDeviceTest, EndpointStallHaltsUntilClearFeature)
{
    // Queued before the stall, this byte must survive the halt and be delivered once the halt is
    // cleared.
    device_.pushIn(0x81, {5});
    device_.failEndpoint(0x81, UsbFault::stall());
    EXPECT_EQ(device_.inPacket(0x81, 64).status, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(device_.endpointHalted(0x81));
    // The endpoint is halted now, so reading again stalls too and does not reach the queued byte.
    EXPECT_EQ(device_.inPacket(0x81, 64).status, USBD_STATUS_STALL_PID);
    // GET_STATUS sent to the endpoint reports the halt in bit 0.
    EXPECT_EQ(control({0x82, 0, 0, 0x81, 2}).data, (std::vector<uint8_t>{1, 0}));
    // CLEAR_FEATURE with feature 0 is the endpoint halt; the index names the endpoint, direction
    // bit included.
    EXPECT_EQ(control({0x02, 1, 0, 0x81, 0}).status, USBD_STATUS_SUCCESS);
    EXPECT_FALSE(device_.endpointHalted(0x81));
    EXPECT_EQ(device_.inPacket(0x81, 64).data, std::vector<uint8_t>{5});
    // The control endpoint (0x80 or 0x00) accepts the clear; unknown ones stall.
    EXPECT_EQ(control({0x02, 1, 0, 0x80, 0}).status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(control({0x02, 1, 0, 0x85, 0}).status, USBD_STATUS_STALL_PID);
}

TEST_F(ScriptableDeviceTest, OutTransfersHeldLoopedAndCut)
{
    device_.loopBack(0x02, 0x81);
    // While held, the endpoint takes no bytes: the same data is offered again below, and the
    // received bytes show it only once.
    device_.holdOut(0x02, true);
    std::vector<uint8_t> data{1, 2, 3, 4};
    EXPECT_TRUE(device_.outTransfer(0x02, data).pending);
    // Letting go signals the link with the OUT address, which tells the host side to offer the
    // transfer again.
    device_.holdOut(0x02, false);
    EXPECT_EQ(link_.ready.back(), 0x02);
    auto reply = device_.outTransfer(0x02, data);
    EXPECT_EQ(reply.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(*reply.accepted, 4u);
    EXPECT_EQ(device_.inPacket(0x81, 64).data, data);

    // The device takes one byte and then fails the transfer, so the partial byte is still added to
    // what it received: four bytes from the first transfer plus one.
    device_.failEndpoint(0x02, UsbFault::dataUnderrun(1));
    reply = device_.outTransfer(0x02, data);
    EXPECT_EQ(reply.status, USBD_STATUS_DATA_UNDERRUN);
    EXPECT_EQ(device_.received(0x02), (std::vector<uint8_t>{1, 2, 3, 4, 1}));
}

}  // namespace
}  // namespace tq58::test
