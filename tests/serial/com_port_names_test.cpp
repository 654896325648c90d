// How applications find a port: the COM name and its link, the SERIALCOMM
// device-map value, the COM port device interface, the one-time default
// settings under "Ports", and what removal takes away; the identity
// requests and the removal wait.
#include "serial_port_fixture.h"

namespace tq58::test {
namespace {

// Plugs in a simulated serial device, opens it as an application would, and checks what the driver
// leaves in the registry, among the device interfaces and in its port context. The PortModel given
// to plug() selects the feature under test; with no argument the port is an ordinary one. The
// later tests follow the removal wait, a request that stays pending in the port's single Identity
// slot until a newer wait, a cancel, the closing of its handle or a surprise removal ends it.
// Handles are closed before an orderly removal, which an open handle would veto, and tests that
// take the device away finish by checking that nothing is left.
TEST_F(SerialPortTest, PortAppearsUnderItsComNameAndGoesAtRemoval)
{
    ASSERT_TRUE(plug().has_value());
    EXPECT_EQ(readString(kSerialCommKey, u"\\Device\\sertest0"), u"COM3");
    EXPECT_EQ(comPortInterfaces(), 1u);
    EXPECT_FALSE(valueExists(kPortsKey, u"COM3:"));
    SerialClient client = openPort(u"\\\\.\\COM3");
    client.close();

    removeDevice();
    EXPECT_FALSE(valueExists(kSerialCommKey, u"\\Device\\sertest0"));
    EXPECT_EQ(comPortInterfaces(), 0u);
    SerialClient gone(*io_);
    EXPECT_EQ(gone.open(u"\\\\.\\COM3"), STATUS_OBJECT_NAME_NOT_FOUND);
    expectNothingLeft();
}

TEST_F(SerialPortTest, OverrideSwitchWritesTheDefaultSettingsOnce)
{
    ASSERT_TRUE(plug(PortModel::DefaultSettings).has_value());
    EXPECT_EQ(readString(kPortsKey, u"COM3:"), u"115200,E,8,2");
    // The driver deletes the switch once it has acted on it, so a later start finds no order to
    // write the settings again.
    EXPECT_FALSE(valueExists(driverKeyPath(), u"OverrideDefaultPortSettings"));
    SerialClient client = openPort();
    // The speed and the word length read back are the first and third fields of the stored
    // settings, which shows that the port took them over and did not merely write them.
    EXPECT_EQ(client.baudRate(), 115200u);
    EXPECT_EQ(client.lineControl().WordLength, 8);
    // Eight data bits leave all eight bits of a received byte in the mask.
    EXPECT_EQ(portContext()->DataMask, 0xFF);
}

TEST_F(SerialPortTest, DisabledRegistrationLeavesOnlyTheFrameworkLink)
{
    ASSERT_TRUE(plug(PortModel::NoComRegistration).has_value());
    EXPECT_FALSE(valueExists(kSerialCommKey, u"\\Device\\sertest0"));
    EXPECT_EQ(comPortInterfaces(), 0u);
    // With registration disabled, the port manager is not called at all.
    EXPECT_TRUE(support_->portManagerCalls().empty());
    SerialClient com(*io_);
    EXPECT_EQ(com.open(u"\\\\.\\COM3"), STATUS_OBJECT_NAME_NOT_FOUND);
    // The link has a number of its own: the device is sertest0, the link sertest1.
    SerialClient client = openPort(u"\\\\.\\sertest1");
    EXPECT_TRUE(client.isOpen());
}

// A system outside the range that registers COM names still reaches the
// port through the framework's link.
TEST_F(SerialPortTest, SystemWithoutComRegistrationStillGetsALink)
{
    // Has to be set before plug(), since the port decides about its COM name while it starts.
    support_->settings.osVersionCode = 13;
    ASSERT_TRUE(plug().has_value());
    EXPECT_FALSE(valueExists(kSerialCommKey, u"\\Device\\sertest0"));
    SerialClient client = openPort(u"\\\\.\\sertest1");
    EXPECT_TRUE(client.isOpen());
    client.close();
    removeDevice();
    expectNothingLeft();
}

TEST_F(SerialPortTest, PortNameThatReachesIntoAnotherDirectoryIsRefused)
{
    ASSERT_TRUE(plug(PortModel::BadPortName).has_value());
    // No link was made from the name; the device map names the framework
    // link's last component.
    EXPECT_EQ(readString(kSerialCommKey, u"\\Device\\sertest0"), u"sertest1");
    SerialClient other(*io_);
    EXPECT_EQ(other.open(u"\\Device\\Other"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(SerialPortTest, RingSizeFromTheDriverKeyIsBounded)
{
    ASSERT_TRUE(plug(PortModel::BigRing).has_value());
    SerialClient client = openPort();
    // The same bound is checked in three places: the size reported to the application, the size
    // kept in the context, and the real distance between the ring's two ends.
    EXPECT_EQ(client.properties().CurrentRxQueue, RECEIVE_RING_MAXIMUM_SIZE);
    EXPECT_EQ(portContext()->RingSize, RECEIVE_RING_MAXIMUM_SIZE);
    EXPECT_EQ(size_t(portContext()->Ring->End - portContext()->Ring->Base), size_t(RECEIVE_RING_MAXIMUM_SIZE));
    EXPECT_EQ(portContext()->BulkStreamObjects, 31u);
    // The largest time-out the driver key can name, without a 32-bit wrap.
    EXPECT_EQ(portContext()->Device->UrbTimeout, LONGLONG(0xFFFFFFFFull * 10000));
}

// ---------------------------------------------------------------------------
// Port identity.

TEST_F(SerialPortTest, IdentityNeedsTheWholeNameAndAnswersWithIt)
{
    ASSERT_TRUE(plug(PortModel::Identity).has_value());
    SerialClient client = openPort();
    // The name has 43 characters, 38 for the braced GUID and 5 for ":DATA". A buffer of 43 bytes
    // is therefore one short, as the terminator belongs to the answer.
    EXPECT_EQ(client.call(IOCTL_PORT_GET_IDENTITY, {}, 43)->status(), STATUS_BUFFER_TOO_SMALL);
    auto request = client.call(IOCTL_PORT_GET_IDENTITY, {}, 64);
    ASSERT_EQ(request->status(), STATUS_SUCCESS);
    ASSERT_EQ(request->information(), 44u);
    std::string name(request->output().begin(), request->output().end());
    EXPECT_EQ(name, std::string("{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA") + '\0');
    // The wait answers with a four-byte ULONG, so a buffer of 3 bytes is refused at once instead
    // of being left pending.
    EXPECT_EQ(client.call(IOCTL_PORT_WAIT_REMOVAL, {}, 3)->status(), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(SerialPortTest, IdentityRequestsAreUnknownWithoutTheFeature)
{
    ASSERT_TRUE(plug().has_value());
    SerialClient client = openPort();
    // Both buffers are large enough, so the refusal comes from the missing feature and not from
    // the size check.
    EXPECT_EQ(client.call(IOCTL_PORT_GET_IDENTITY, {}, 64)->status(), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client.call(IOCTL_PORT_WAIT_REMOVAL, {}, 4)->status(), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(SerialPortTest, NewerRemovalWaitCancelsTheOlderOneThenSurpriseRemovalCompletesIt)
{
    ASSERT_TRUE(plug(PortModel::Identity).has_value());
    SerialClient client = openPort();
    auto first = client.ioctl(IOCTL_PORT_WAIT_REMOVAL, {}, 4);
    // Lets the first wait settle in the driver before the second is sent; otherwise its being
    // pending would not be shown.
    machine().runUntilIdle();
    EXPECT_FALSE(first->done());
    auto second = client.ioctl(IOCTL_PORT_WAIT_REMOVAL, {}, 4);
    // Only one wait is held at a time. The newer request takes the slot and the older one ends as
    // cancelled.
    ASSERT_TRUE(first->wait());
    EXPECT_EQ(first->status(), STATUS_CANCELLED);
    EXPECT_FALSE(second->done());
    EXPECT_EQ(portContext()->Identity.WaitIrp != nullptr, true);

    // The handle is still open here. A surprise removal does not ask for its consent, and it
    // completes the wait with the value 1.
    unplug();
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(second->status(), STATUS_SUCCESS);
    EXPECT_EQ(second->information(), 4u);
    EXPECT_EQ(valueOf<ULONG>(second->output()), 1u);
    // The departed device can be torn down only after its last handle closes, so the check for
    // leftovers has to come after this close.
    client.close();
    EXPECT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
}

TEST_F(SerialPortTest, CancelledRemovalWaitCompletesOnceAndLeavesTheNewerOne)
{
    ASSERT_TRUE(plug(PortModel::Identity).has_value());
    SerialClient client = openPort();
    auto first = client.ioctl(IOCTL_PORT_WAIT_REMOVAL, {}, 4);
    machine().runUntilIdle();
    ASSERT_TRUE(first->cancel());
    ASSERT_TRUE(first->wait());
    EXPECT_EQ(first->status(), STATUS_CANCELLED);
    // The cancel has to clear both the pointer and the flag, or the next wait would meet a request
    // that is already completed.
    EXPECT_EQ(portContext()->Identity.WaitIrp, nullptr);
    EXPECT_FALSE(portContext()->Identity.WaitPending);

    auto second = client.ioctl(IOCTL_PORT_WAIT_REMOVAL, {}, 4);
    machine().runUntilIdle();
    EXPECT_FALSE(second->done());
    // Closing the handle cancels the wait at cleanup.
    client.close();
    // Tested with done() and not wait(): the close itself must have ended the request by the time
    // it returns.
    ASSERT_TRUE(second->done());
    EXPECT_EQ(second->status(), STATUS_CANCELLED);
    removeDevice();
    expectNothingLeft();
}

TEST_F(SerialPortTest, VetoedRemovalLeavesTheWaitPendingAndCloseCancelsItOnce)
{
    ASSERT_TRUE(plug(PortModel::Identity).has_value());
    SerialClient client = openPort();
    auto wait = client.ioctl(IOCTL_PORT_WAIT_REMOVAL, {}, 4);
    machine().runUntilIdle();
    ASSERT_FALSE(wait->done());
    // An open handle vetoes the removal: the device stays, and so does the wait.
    pnp_->requestRemoval(info_->instancePath);
    EXPECT_TRUE(pnp_->waitUntilIdle());
    // The outcome is read only after the PnP manager is idle, when the request has been decided.
    EXPECT_EQ(pnp_->lastRequestOutcome(), sim::PnpRequestOutcome::Vetoed);
    EXPECT_FALSE(wait->done());
    client.close();
    ASSERT_TRUE(wait->done());
    EXPECT_EQ(wait->status(), STATUS_CANCELLED);
    // The veto kept the device, so its port context can still be read here.
    EXPECT_EQ(portContext()->Identity.WaitIrp, nullptr);
    removeDevice();
    expectNothingLeft();
}

// Two removal waits, then the newer one ends by cancel, by the handle's
// cleanup or by the surprise removal: each request completes exactly once
// (a second completion fails the I/O verifier), whatever comes after.
enum class WaitEnd { Cancel, Cleanup, SurpriseRemoval };

struct WaitEndCase {
    const char *name;
    WaitEnd end;
    // The status expected of the newer wait. The older one is cancelled by its successor in every
    // case.
    NTSTATUS status;
};

const WaitEndCase kWaitEndCases[] = {
    {"Cancel", WaitEnd::Cancel, STATUS_CANCELLED},
    {"Cleanup", WaitEnd::Cleanup, STATUS_CANCELLED},
    {"SurpriseRemoval", WaitEnd::SurpriseRemoval, STATUS_SUCCESS},
};

// Lets the test framework print the case's name in messages instead of its raw bytes.
void PrintTo(const WaitEndCase &c, std::ostream *os)
{
    *os << c.name;
}

class RemovalWaitEndTest : public SerialPortTest, public ::testing::WithParamInterface<WaitEndCase> {};

TEST_P(RemovalWaitEndTest, EachWaitCompletesExactlyOnce)
{
    const WaitEndCase &c = GetParam();
    ASSERT_TRUE(plug(PortModel::Identity).has_value());
    SerialClient client = openPort();
    auto first = client.ioctl(IOCTL_PORT_WAIT_REMOVAL, {}, 4);
    auto second = client.ioctl(IOCTL_PORT_WAIT_REMOVAL, {}, 4);
    // Both waits were sent without a run in between; this one run settles the replacement.
    machine().runUntilIdle();
    ASSERT_TRUE(first->done());
    EXPECT_EQ(first->status(), STATUS_CANCELLED);
    ASSERT_FALSE(second->done());
    // Fetched before the switch because the checks after it also read the context once the device
    // has been unplugged. The client is still open in that case.
    PortContext *port = portContext();

    switch (c.end) {
    case WaitEnd::Cancel:
        ASSERT_TRUE(second->cancel());
        break;
    case WaitEnd::Cleanup:
        client.close();
        break;
    case WaitEnd::SurpriseRemoval:
        unplug();
        break;
    }
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(second->status(), c.status);
    EXPECT_EQ(port->Identity.WaitIrp, nullptr);
    EXPECT_FALSE(port->Identity.WaitPending);

    // Whatever is left of the port's life completes nothing again.
    if (client.isOpen())
        client.close();
    // An unplugged device is already leaving, so only the other two endings need an orderly
    // removal.
    if (c.end != WaitEnd::SurpriseRemoval)
        removeDevice();
    EXPECT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Ends, RemovalWaitEndTest, ::testing::ValuesIn(kWaitEndCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
