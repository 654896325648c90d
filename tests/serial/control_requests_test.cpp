// Control requests of the device protocols, sent by the test protocol's
// scripted SET_BREAK_ON: class and vendor requests on the application's
// IRP with their completion callbacks and status mappers, the synchronous
// requests, refused requests, the port check of a failed request, and the
// modem-status poller asking the device itself.
#include "serial_port_fixture.h"

namespace tq58::test {
namespace {

using devices::ControlMatch;
using devices::UsbFault;

// The test device's data interface number: not 0, so that wIndex shows
// which interface a request names.
constexpr uint8_t kInterface = 2;

// Makes one application request, SET_BREAK_ON, stand for any control request a device protocol can
// send. A test registers the device's reply with answer(), describes the request with setScript()
// and triggers it with breakOn(). The test protocol then sends what the script says and writes its
// results back into the same script, while the device side records the setup packets and data it
// received. Comparing the two sides shows what travelled and what the application was told.
// Derived fixtures reuse this path for failures, synchronous requests, the port check and the
// modem-status poller.
class ControlRequestTest : public SerialPortTest {
protected:
    // Returns void because ASSERT_TRUE leaves the function it stands in with a plain return.
    void plugPort(PortModel model = PortModel::Plain) { ASSERT_TRUE(plug(model, 64, kInterface).has_value()); }

    // Returned by reference, since the script is the shared record: the test writes the orders
    // into it and reads the results from it.
    SerialTestControlScript &script() { return protocolLog()->Control; }

    // Sets only these five inputs. Index, Function, Data and the result fields keep their values,
    // so a test fills the extra inputs separately and Callbacks keeps counting from one request to
    // the next.
    void setScript(ULONG kind, ULONG callback, UCHAR request, USHORT value = 0, ULONG length = 0)
    {
        SerialTestControlScript &s = script();
        s.Kind = kind;
        s.Callback = callback;
        s.Request = request;
        s.Value = value;
        s.Length = length;
    }

    // Answers a control request with the given bytes and remembers it.
    void answer(uint8_t type, uint8_t request, std::vector<uint8_t> reply = {})
    {
        device_->onControl(ControlMatch::request(type, request),
                           [this, reply](const usb::UsbSetupPacket &setup, std::span<const uint8_t> out) {
                               seen_.push_back(setup);
                               sent_.assign(out.begin(), out.end());
                               // A device may not return more than the host asked for, so the
                               // reply is cut to wLength. With a four-byte reply and a wLength of
                               // 0, nothing is sent back.
                               size_t length = std::min<size_t>(reply.size(), setup.wLength);
                               return devices::UsbDeviceReply::ok({reply.begin(), reply.begin() + length});
                           });
    }

    // For requests that are expected to finish. A test that needs the request left outstanding
    // uses client.ioctl and runs the machine itself.
    sim::Request breakOn(SerialClient &client) { return client.call(IOCTL_SERIAL_SET_BREAK_ON); }

    DeviceContext *deviceContext() const { return static_cast<DeviceContext *>(portDevice()->DeviceExtension); }

    // The script is emptied first so that closing and removal cannot set off another scripted
    // request. The handle then closes before the removal, which it would otherwise veto.
    void closeAndRemove(SerialClient &client)
    {
        script().Kind = SERIAL_TEST_CONTROL_NONE;
        client.close();
        removeDevice();
        expectNothingLeft();
    }

    // Grows by one packet for each answered request, in order of arrival.
    std::vector<usb::UsbSetupPacket> seen_;
    // Holds the data of the latest answered request only.
    std::vector<uint8_t> sent_;
};

TEST_F(ControlRequestTest, ClassRequestGoesToTheClassObjectsInterfaceOnTheApplicationsIrp)
{
    plugPort();
    SerialClient client = openPort();
    answer(0x21, 0x20);
    setScript(SERIAL_TEST_CONTROL_CLASS, SERIAL_TEST_CALLBACK_RECORD, 0x20, 0x0003, 7);
    const uint8_t coding[7] = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};
    // The data can be filled in after setScript(), which leaves this array alone.
    std::memcpy(script().Data, coding, sizeof(coding));

    auto request = breakOn(client);
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    // The request travelled on the application's IRP: the handler returned
    // pending and the callback's result completed it.
    EXPECT_EQ(script().SendStatus, STATUS_PENDING);
    EXPECT_EQ(script().Callbacks, 1u);
    EXPECT_TRUE(script().CallbackSawUrb);
    EXPECT_EQ(script().Transferred, 7u);
    ASSERT_EQ(seen_.size(), 1u);
    // In order: request type, request, wValue, wIndex and wLength. The script never names the
    // interface, so the 2 in wIndex was supplied by the driver.
    EXPECT_EQ(seen_[0], (usb::UsbSetupPacket{0x21, 0x20, 0x0003, kInterface, 7}));
    EXPECT_EQ(sent_, std::vector<uint8_t>(coding, coding + 7));
    closeAndRemove(client);
}

TEST_F(ControlRequestTest, ClassRequestWithoutACallbackCompletesWithItsOwnStatus)
{
    plugPort();
    SerialClient client = openPort();
    answer(0x21, 0x23);
    setScript(SERIAL_TEST_CONTROL_CLASS, SERIAL_TEST_CALLBACK_NONE, 0x23, 0xFFFF);
    EXPECT_EQ(breakOn(client)->status(), STATUS_SUCCESS);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0], (usb::UsbSetupPacket{0x21, 0x23, 0xFFFF, kInterface, 0}));

    // The fault takes precedence over the reply registered above, so the same request now fails.
    // With no callback to rewrite it, the stall reaches the application as STATUS_UNSUCCESSFUL.
    device_->failControl(ControlMatch::request(0x21, 0x23), UsbFault::stall());
    EXPECT_EQ(breakOn(client)->status(), STATUS_UNSUCCESSFUL);
    closeAndRemove(client);
}

TEST_F(ControlRequestTest, VendorInRequestReadsTheReplyIntoABufferOfItsOwn)
{
    plugPort();
    SerialClient client = openPort();
    answer(0xC1, 0x05, {0x11, 0x22, 0x33, 0x44});
    // The value 0x7777 is there to be dropped: the packet checked below carries 0 in its place.
    setScript(SERIAL_TEST_CONTROL_VENDOR_IN, SERIAL_TEST_CALLBACK_RECORD, 0x05, 0x7777, 4);
    EXPECT_EQ(breakOn(client)->status(), STATUS_SUCCESS);
    EXPECT_EQ(script().Transferred, 4u);
    EXPECT_EQ(std::vector<uint8_t>(script().Data, script().Data + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    // wValue is always 0.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0], (usb::UsbSetupPacket{0xC1, 0x05, 0, kInterface, 4}));

    // Length 0: a request without a data stage.
    setScript(SERIAL_TEST_CONTROL_VENDOR_IN, SERIAL_TEST_CALLBACK_RECORD, 0x05);
    EXPECT_EQ(breakOn(client)->status(), STATUS_SUCCESS);
    // The count runs on from the first request, hence 2.
    EXPECT_EQ(script().Callbacks, 2u);
    EXPECT_EQ(script().Transferred, 0u);
    ASSERT_EQ(seen_.size(), 2u);
    EXPECT_EQ(seen_[1].wLength, 0u);
    closeAndRemove(client);
}

TEST_F(ControlRequestTest, VendorOutRequestCarriesTheCallersBufferAndContext)
{
    plugPort();
    SerialClient client = openPort();
    answer(0x41, 0x01);
    setScript(SERIAL_TEST_CONTROL_VENDOR_OUT, SERIAL_TEST_CALLBACK_RECORD, 0x01, 0x1234, 3);
    script().Data[0] = 9;
    script().Data[1] = 8;
    script().Data[2] = 7;
    EXPECT_EQ(breakOn(client)->status(), STATUS_SUCCESS);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0], (usb::UsbSetupPacket{0x41, 0x01, 0x1234, kInterface, 3}));
    EXPECT_EQ(sent_, (std::vector<uint8_t>{9, 8, 7}));
    // The callback receives the context pointer unchanged, which here is the script in which it
    // records what it saw.
    EXPECT_EQ(script().CallbackContext, &script());
    closeAndRemove(client);
}

// What the application sees of a failed class request, by callback.
struct FailureCase {
    const char *name;
    ULONG callback;
    UsbFault fault;
    // What the application finally sees, after the callback and the port's own judgement of the
    // failure have both had their say.
    NTSTATUS expected;
};

// Repeating one fault under different callbacks separates the callback's effect from the port's. A
// stall, for example, ends as an invalid parameter when mapped, as success when ignored and as a
// plain failure when kept.
const FailureCase kFailureCases[] = {
    // The device refused the request.
    {"StallMapped", SERIAL_TEST_CALLBACK_MAP, UsbFault::stall(), STATUS_INVALID_PARAMETER},
    {"StallIgnored", SERIAL_TEST_CALLBACK_IGNORE, UsbFault::stall(), STATUS_SUCCESS},
    {"StallKept", SERIAL_TEST_CALLBACK_RECORD, UsbFault::stall(), STATUS_UNSUCCESSFUL},
    // Any other failure, mapped: the port is taken as going away.
    {"TimeoutMapped", SERIAL_TEST_CALLBACK_MAP, UsbFault::status(USBD_STATUS_TIMEOUT), STATUS_DELETE_PENDING},
    // A device that stopped answering counts as gone, unless a mapper
    // rewrote its status first.
    {"NotRespondingKept", SERIAL_TEST_CALLBACK_RECORD, UsbFault::notResponding(), STATUS_SUCCESS},
    {"NotRespondingWithoutCallback", SERIAL_TEST_CALLBACK_NONE, UsbFault::notResponding(), STATUS_SUCCESS},
    {"NotRespondingMapped", SERIAL_TEST_CALLBACK_MAP, UsbFault::notResponding(), STATUS_DELETE_PENDING},
    // A CRC error on a live device is a transfer error, not a gone device:
    // it reaches the application.
    {"CrcErrorKept", SERIAL_TEST_CALLBACK_RECORD, UsbFault::status(USBD_STATUS_CRC), STATUS_DEVICE_DATA_ERROR},
    {"CrcErrorWithoutCallback", SERIAL_TEST_CALLBACK_NONE, UsbFault::status(USBD_STATUS_CRC), STATUS_DEVICE_DATA_ERROR},
    {"CrcErrorIgnored", SERIAL_TEST_CALLBACK_IGNORE, UsbFault::status(USBD_STATUS_CRC), STATUS_SUCCESS},
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class ControlFailureTest : public ControlRequestTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ControlFailureTest, ReachesTheApplicationAsTheCallbackMapsIt)
{
    const FailureCase &c = GetParam();
    plugPort();
    SerialClient client = openPort();
    answer(0x21, 0x22);
    // The fault is used up by the first request. The reply registered above stays in place and
    // serves the second one at the end of the test.
    device_->failControl(ControlMatch::request(0x21, 0x22), c.fault);
    setScript(SERIAL_TEST_CONTROL_CLASS, c.callback, 0x22, 0x0001);
    EXPECT_EQ(breakOn(client)->status(), c.expected);
    // Without a callback, nothing fills in these fields.
    if (c.callback != SERIAL_TEST_CALLBACK_NONE) {
        EXPECT_EQ(script().Callbacks, 1u);
        EXPECT_TRUE(script().CallbackSawUrb);
        // The callback is shown the original failure even where the application is told of
        // success, as in the StallIgnored case.
        EXPECT_FALSE(NT_SUCCESS(script().CallbackIrpStatus));
    }
    // The port is still usable.
    EXPECT_EQ(breakOn(client)->status(), STATUS_SUCCESS);
    closeAndRemove(client);
}

INSTANTIATE_TEST_SUITE_P(Cases, ControlFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ControlRequestTest, DataErrorOfAPortGoneOfflineCountsAsGone)
{
    plugPort();
    SerialClient client = openPort();
    // The port goes offline while the request is at the device, which then
    // ends it with a transfer error.
    device_->onControl(ControlMatch::request(0x21, 0x22),
                       [this](const usb::UsbSetupPacket &, std::span<const uint8_t>) {
                           // Set inside the device's handler so that the request has already
                           // passed the driver's checks on the way down and only its completion
                           // meets the offline port.
                           portContext()->Offline = 1;
                           return devices::UsbDeviceReply::failed(USBD_STATUS_CRC);
                       });
    setScript(SERIAL_TEST_CONTROL_CLASS, SERIAL_TEST_CALLBACK_RECORD, 0x22);
    EXPECT_EQ(breakOn(client)->status(), STATUS_SUCCESS);
    // The callback still sees the transfer error; the change to success comes after it. On an
    // online port the same error reaches the application, as the CrcErrorKept case shows.
    EXPECT_EQ(script().CallbackIrpStatus, STATUS_DEVICE_DATA_ERROR);
    // Put back so that the close and the removal run on an ordinary port.
    portContext()->Offline = 0;
    closeAndRemove(client);
}

TEST_F(ControlRequestTest, RefusedRequestsEndAtOnceWithoutReachingTheDevice)
{
    plugPort();
    SerialClient client = openPort();
    answer(0x21, 0x22);
    answer(0xC1, 0x05);
    answer(0x41, 0x01);
    // Opening the port may have sent requests of its own, so the final check compares with this
    // count and not with zero.
    size_t before = device_->controlRequests().size();
    // From here on the driver turns down USB requests itself. The flag stays set through both
    // loops and is cleared before the clean-up.
    deviceContext()->UsbRequestsRefused = 1;
    ULONG callbacks = 0;
    for (ULONG kind : {SERIAL_TEST_CONTROL_CLASS, SERIAL_TEST_CONTROL_VENDOR_IN, SERIAL_TEST_CONTROL_VENDOR_OUT}) {
        // The ignoring callback turns a device's stall into success, which makes it the strictest
        // choice here: the cancelled status has to survive it.
        setScript(kind, SERIAL_TEST_CALLBACK_IGNORE, kind == SERIAL_TEST_CONTROL_CLASS ? 0x22 : 0x05, 0, 2);
        auto request = breakOn(client);
        // Never left pending, and the callback's mapping does not hide it.
        EXPECT_EQ(script().SendStatus, STATUS_CANCELLED) << kind;
        EXPECT_EQ(request->status(), STATUS_CANCELLED) << kind;
        // Each refused request still calls its callback once, so the expected count goes 1, 2, 3.
        // There is no URB for it to look at.
        EXPECT_EQ(script().Callbacks, ++callbacks) << kind;
        EXPECT_FALSE(script().CallbackSawUrb) << kind;
    }
    // The synchronous kinds take no callback; their refusal is simply the returned status.
    for (ULONG kind : {SERIAL_TEST_CONTROL_IN_SYNC, SERIAL_TEST_CONTROL_COMM_FEATURE_SYNC,
                       SERIAL_TEST_CONTROL_VENDOR_OUT_SYNC, SERIAL_TEST_CONTROL_PROPERTIES_SYNC}) {
        setScript(kind, SERIAL_TEST_CALLBACK_NONE, 0x05, 0, 2);
        EXPECT_EQ(breakOn(client)->status(), STATUS_CANCELLED) << kind;
    }
    EXPECT_EQ(device_->controlRequests().size(), before);
    deviceContext()->UsbRequestsRefused = 0;
    closeAndRemove(client);
}

// The synchronous requests and the setup packets they send.
struct SyncCase {
    const char *name;
    ULONG kind;
    UCHAR request;
    USHORT value;
    USHORT index;
    USHORT function;
    ULONG length;
    usb::UsbSetupPacket expected;
};

// Where a row's input differs from its packet, the request fills in that field itself. VendorOut
// gives index 0, yet its packet names interface 2; CommFeature gives value 0 and sends wValue 1;
// VendorProperties gives nothing, as its request code and length are fixed.
const SyncCase kSyncCases[] = {
    {"VendorDeviceIn",
     SERIAL_TEST_CONTROL_IN_SYNC,
     0xFE,
     0x0001,
     0x0055,
     URB_FUNCTION_VENDOR_DEVICE,
     2,
     {0xC0, 0xFE, 0x0001, 0x0055, 2}},
    {"ClassInterfaceIn",
     SERIAL_TEST_CONTROL_IN_SYNC,
     0x03,
     0x0001,
     kInterface,
     URB_FUNCTION_CLASS_INTERFACE,
     2,
     {0xA1, 0x03, 0x0001, kInterface, 2}},
    {"CommFeature", SERIAL_TEST_CONTROL_COMM_FEATURE_SYNC, 0x02, 0, 0x0004, 0, 2, {0x21, 0x02, 0x0001, 0x0004, 2}},
    {"VendorOut", SERIAL_TEST_CONTROL_VENDOR_OUT_SYNC, 0x07, 0x0101, 0, 0, 1, {0x41, 0x07, 0x0101, kInterface, 1}},
    {"VendorProperties",
     SERIAL_TEST_CONTROL_PROPERTIES_SYNC,
     0,
     0,
     0,
     0,
     0,
     {0xC1, 0x0F, 0, kInterface, VENDOR_PROPERTIES_LENGTH}},
};

void PrintTo(const SyncCase &c, std::ostream *os)
{
    *os << c.name;
}

class SyncRequestTest : public ControlRequestTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncRequestTest, SendsItsSetupPacketAndReturnsTheSubmissionStatus)
{
    const SyncCase &c = GetParam();
    plugPort();
    SerialClient client = openPort();
    const usb::UsbSetupPacket &e = c.expected;
    std::vector<uint8_t> reply;
    // The bytes run 1, 8, 15 and so on, so a reply copied to the wrong place or only in part does
    // not match.
    for (uint16_t i = 0; i < e.wLength; ++i)
        reply.push_back(uint8_t(i * 7 + 1));
    // Bit 0x80 of the request type means device to host. Only such a request has a reply to hand
    // over.
    answer(e.bmRequestType, e.bRequest, (e.bmRequestType & 0x80) != 0 ? reply : std::vector<uint8_t>{});
    setScript(c.kind, SERIAL_TEST_CALLBACK_NONE, c.request, c.value, c.length);
    script().Index = c.index;
    script().Function = c.function;
    // For a request to the device, this pattern is the data that must arrive there. For one from
    // the device, it must be overwritten by the reply.
    std::memset(script().Data, 0x5A, c.length);

    EXPECT_EQ(breakOn(client)->status(), STATUS_SUCCESS);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0], e);
    if ((e.bmRequestType & 0x80) != 0) {
        EXPECT_EQ(std::vector<uint8_t>(script().Data, script().Data + e.wLength), reply);
    } else {
        EXPECT_EQ(sent_, std::vector<uint8_t>(c.length, 0x5A));
    }

    // A refusal by the device is the request's result.
    device_->failControl(ControlMatch::request(e.bmRequestType, e.bRequest), UsbFault::status(USBD_STATUS_TIMEOUT));
    EXPECT_FALSE(NT_SUCCESS(breakOn(client)->status()));
    closeAndRemove(client);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncRequestTest, ::testing::ValuesIn(kSyncCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ControlRequestTest, SurpriseRemovalEndsEveryRequestStillOutstanding)
{
    plugPort(PortModel::Identity);
    // Written before the port is opened, because the poller starts with the open. The Identity
    // model is needed for the removal wait, so the poller is switched on separately.
    registry_->writeDword(driverKeyPath(), u"TestStartPoller", 1);
    protocolLog()->PollRequest = 0x02;
    // The poll and the class request are both made to hang, so that the unplug finds them still at
    // the device.
    device_->failControl(ControlMatch::request(0xC1, 0x02), UsbFault::neverCompletes(-1));
    device_->failControl(ControlMatch::request(0x21, 0x22), UsbFault::neverCompletes(-1));
    SerialClient client = openPort();
    setScript(SERIAL_TEST_CONTROL_CLASS, SERIAL_TEST_CALLBACK_MAP, 0x22);
    // Sent with ioctl because call() would wait for a completion that does not come before the
    // unplug.
    auto classRequest = client.ioctl(IOCTL_SERIAL_SET_BREAK_ON, {}, 0);
    auto wait = client.ioctl(IOCTL_PORT_WAIT_REMOVAL, {}, 4);
    machine().runUntilIdle();
    ASSERT_FALSE(classRequest->done());
    ASSERT_FALSE(wait->done());
    ASSERT_TRUE(portContext()->Poller.InFlight);
    // The poll, the class request and, behind them on the default pipe, the
    // bulk-IN pipe reset that opens reception.
    EXPECT_EQ(hc_->pendingRequests(port_), 3u);

    // Kept for the checks after the unplug. The handle is still open then, so the context has not
    // gone yet.
    PortContext *port = portContext();
    unplug();
    ASSERT_TRUE(classRequest->done());
    // The mapper reports a device gone under a request as the port going
    // away.
    EXPECT_EQ(classRequest->status(), STATUS_DELETE_PENDING);
    ASSERT_TRUE(wait->done());
    EXPECT_EQ(wait->status(), STATUS_SUCCESS);
    EXPECT_EQ(valueOf<ULONG>(wait->output()), 1u);
    // Twice the poll interval of about 50 ms, long enough for a forgotten timer to start another
    // poll.
    machine().advanceTime(100ms);
    EXPECT_FALSE(port->Poller.InFlight);
    EXPECT_FALSE(port->Poller.Running);
    EXPECT_FALSE(port->ReceiveInFlight);

    // The steps of closeAndRemove() are written out here without removeDevice(), as the device has
    // already been unplugged.
    script().Kind = SERIAL_TEST_CONTROL_NONE;
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_TRUE(pnp_->waitUntilIdle());
    expectNothingLeft();
}

// ---------------------------------------------------------------------------
// The port check of a failed request (EnableSurpriseRemovalHeuristics 0x2,
// and 0x4 to wait for the surprise removal).

TEST_F(ControlRequestTest, FailureOnAConnectedPortStandsAfterThePortCheck)
{
    plugPort();
    SerialClient client = openPort();
    // Added with OR so that the port's other heuristic bits stay as they were.
    portContext()->SurpriseRemovalHeuristics |= SURPRISE_REMOVAL_CHECK_PORT | SURPRISE_REMOVAL_WAIT_OFFLINE;
    answer(0x21, 0x22);
    device_->failControl(ControlMatch::request(0x21, 0x22), UsbFault::stall());
    setScript(SERIAL_TEST_CONTROL_CLASS, SERIAL_TEST_CALLBACK_MAP, 0x22);
    EXPECT_EQ(breakOn(client)->status(), STATUS_INVALID_PARAMETER);
    // A cancelled request is not checked.
    device_->failControl(ControlMatch::request(0x21, 0x22), UsbFault::neverCompletes());
    auto request = client.ioctl(IOCTL_SERIAL_SET_BREAK_ON, {}, 0);
    machine().runUntilIdle();
    ASSERT_TRUE(request->cancel());
    ASSERT_TRUE(request->wait());
    // The mapper turns any failure other than a stall into a pending delete. Had the port check
    // declared the device gone, the status would have been success.
    EXPECT_EQ(request->status(), STATUS_DELETE_PENDING);
    closeAndRemove(client);
}

class PortCheckTest : public ControlRequestTest {
protected:
    void SetUp() override
    {
        // Set before the base class's SetUp so that the hold is already in effect while the
        // fixture is being built.
        holdDepartures_ = true;
        ControlRequestTest::SetUp();
    }

    // Unplugs the device without the PnP manager hearing of it, and sends a
    // class request, which the USB stack refuses at once.
    sim::Request sendAfterUnplug(SerialClient &client)
    {
        portContext()->SurpriseRemovalHeuristics |= SURPRISE_REMOVAL_CHECK_PORT | SURPRISE_REMOVAL_WAIT_OFFLINE;
        setScript(SERIAL_TEST_CONTROL_CLASS, SERIAL_TEST_CALLBACK_MAP, 0x22);
        // The port is disconnected only after the client is open and the script is ready, so the
        // request is the first to find the device missing.
        hc_->disconnect(port_);
        auto request = client.ioctl(IOCTL_SERIAL_SET_BREAK_ON, {}, 0);
        machine().runUntilIdle();
        return request;
    }

    // The PnP manager has to hear of the departure before the handle closes, so that the wait
    // afterwards covers the device's removal. This is also called when a test has already reported
    // the departure.
    void finish(SerialClient &client)
    {
        reportHeldDepartures();
        script().Kind = SERIAL_TEST_CONTROL_NONE;
        client.close();
        EXPECT_TRUE(pnp_->waitUntilIdle());
        expectNothingLeft();
    }
};

TEST_F(PortCheckTest, RequestRefusedAtOnceBelowIsHeldPendingUntilTheSurpriseRemoval)
{
    plugPort();
    SerialClient client = openPort();
    auto request = sendAfterUnplug(client);
    // The dispatch routine returned pending: the request is not over while
    // the port check holds it.
    EXPECT_EQ(script().SendStatus, STATUS_PENDING);
    EXPECT_FALSE(request->done());
    // A full second goes by with the request still held, so what ends it below is the reported
    // removal and not a short timer.
    machine().advanceTime(1s);
    EXPECT_FALSE(request->done());
    auto before = machine().now();
    reportHeldDepartures();
    ASSERT_TRUE(request->wait());
    EXPECT_LT(machine().now() - before, 1s);
    // The port is gone: the request ends with success whatever the mapper
    // made of it.
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    // The mapper ran only once, when the request failed; releasing the held request does not call
    // it again.
    EXPECT_EQ(script().Callbacks, 1u);
    finish(client);
}

TEST_F(PortCheckTest, HeldRequestEndsWhenNoSurpriseRemovalComes)
{
    plugPort();
    SerialClient client = openPort();
    auto request = sendAfterUnplug(client);
    // The request is still held after 4 seconds and finished after 6, so the limit on the wait
    // lies between the two.
    machine().advanceTime(4s);
    EXPECT_FALSE(request->done());
    machine().advanceTime(2s);
    ASSERT_TRUE(request->done());
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    finish(client);
}

TEST_F(PortCheckTest, WithoutTheWaitTheRequestEndsAsSoonAsThePortIsFoundGone)
{
    plugPort();
    SerialClient client = openPort();
    portContext()->SurpriseRemovalHeuristics |= SURPRISE_REMOVAL_CHECK_PORT;
    setScript(SERIAL_TEST_CONTROL_CLASS, SERIAL_TEST_CALLBACK_MAP, 0x22);
    hc_->disconnect(port_);
    auto request = client.ioctl(IOCTL_SERIAL_SET_BREAK_ON, {}, 0);
    // The bound of 100 ms is far below the seconds a held request would take, which shows that
    // finding the port gone is enough here.
    ASSERT_TRUE(request->wait(100ms));
    EXPECT_EQ(request->status(), STATUS_SUCCESS);
    finish(client);
}

// ---------------------------------------------------------------------------
// The modem-status poller asking the device through a vendor request.

class PollThroughDeviceTest : public ControlRequestTest {
protected:
    // Fine timer ticks keep each poll close to its nominal time, so the exact poll counts below
    // hold.
    sim::MachineOptions machineOptions() override { return withHalfMillisecondTicks(testMachineOptions()); }

    static constexpr UCHAR kModemStatusRequest = 0x02;

    void plugPoller()
    {
        plugPort(PortModel::Poller);
        // Has to be set before openPort(), which starts the poller and sends the first poll.
        protocolLog()->PollRequest = kModemStatusRequest;
    }

    size_t modemStatusRequests() const
    {
        size_t count = 0;
        // Other control requests, such as the pipe reset at open, are in the same list, so both
        // the type and the request code have to match.
        for (const auto &setup : device_->controlRequests())
            count += setup.bmRequestType == 0xC1 && setup.bRequest == kModemStatusRequest;
        return count;
    }
};

TEST_F(PollThroughDeviceTest, EachPollAsksTheDeviceAndItsAnswerReachesThePort)
{
    plugPoller();
    // Captured by reference below, so changing this variable changes what the device answers to
    // the next poll.
    uint8_t lines = MODEM_STATUS_CTS;
    device_->onControl(ControlMatch::request(0xC1, kModemStatusRequest),
                       [&lines](const usb::UsbSetupPacket &, std::span<const uint8_t>) {
                           return devices::UsbDeviceReply::ok({lines});
                       });
    SerialClient client = openPort();
    // Pending is the normal result of a start: the first poll is at the device when the start
    // returns.
    EXPECT_EQ(protocolLog()->PollerStartStatus, STATUS_PENDING);
    EXPECT_TRUE(portContext()->Poller.Started);
    machine().runUntilIdle();
    EXPECT_EQ(modemStatusRequests(), 1u);
    // The mask leaves out status bits that do not stand for modem lines.
    EXPECT_EQ(portContext()->ModemStatus & MODEM_STATUS_LINES, ULONG(MODEM_STATUS_CTS));
    lines = MODEM_STATUS_CTS | MODEM_STATUS_DCD;
    machine().advanceTime(60ms);
    EXPECT_EQ(modemStatusRequests(), 2u);
    EXPECT_EQ(portContext()->ModemStatus & MODEM_STATUS_LINES, ULONG(MODEM_STATUS_CTS | MODEM_STATUS_DCD));

    // A second start while the cycle runs starts no second cycle.
    setScript(SERIAL_TEST_CONTROL_START_POLLER, SERIAL_TEST_CALLBACK_NONE, 0);
    EXPECT_EQ(breakOn(client)->status(), STATUS_SUCCESS);
    machine().advanceTime(200ms);
    // 260 ms have passed since the first poll. At about 50 ms each, that makes five more and six
    // in all; a second cycle would have added its own.
    EXPECT_EQ(modemStatusRequests(), 6u);
    closeAndRemove(client);
}

TEST_F(PollThroughDeviceTest, StopWhileThePollIsAtTheDeviceCancelsIt)
{
    plugPoller();
    device_->failControl(ControlMatch::request(0xC1, kModemStatusRequest), UsbFault::neverCompletes());
    SerialClient client = openPort();
    machine().runUntilIdle();
    EXPECT_TRUE(portContext()->Poller.InFlight);
    // The bulk-IN pipe reset that opens reception waits behind the poll on
    // the default pipe: the close must not wait for it before it stops the
    // poller.
    EXPECT_EQ(hc_->pendingRequests(port_), 2u);
    // The device never answers the poll, so the close can return only if stopping the poller
    // cancels it.
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_FALSE(portContext()->Poller.InFlight);
    EXPECT_FALSE(portContext()->Poller.Running);
    EXPECT_FALSE(portContext()->Poller.Started);
    EXPECT_EQ(hc_->pendingRequests(port_), 0u);
    // Several poll intervals, in which a timer that survived the stop would send again.
    machine().advanceTime(200ms);
    EXPECT_EQ(modemStatusRequests(), 1u);
    removeDevice();
    expectNothingLeft();
}

TEST_F(PollThroughDeviceTest, PollRefusedByTheDeviceEndsTheCycleSilently)
{
    plugPoller();
    device_->failControl(ControlMatch::request(0xC1, kModemStatusRequest), UsbFault::stall());
    SerialClient client = openPort();
    machine().advanceTime(200ms);
    // A running cycle would have polled several times in 200 ms. One request means the refused
    // poll was not repeated.
    EXPECT_EQ(modemStatusRequests(), 1u);
    EXPECT_FALSE(portContext()->Poller.Running);
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_FALSE(portContext()->Poller.Started);
    removeDevice();
    expectNothingLeft();
}

TEST_F(PollThroughDeviceTest, PollRefusedBeforeItIsSentEndsTheCycle)
{
    plugPoller();
    answer(0xC1, kModemStatusRequest, {MODEM_STATUS_DSR});
    SerialClient client = openPort();
    machine().runUntilIdle();
    // The first poll succeeds, which leaves the re-poll timer set for the refusal tested next.
    EXPECT_EQ(modemStatusRequests(), 1u);
    // The next poll is refused before it reaches the device.
    deviceContext()->UsbRequestsRefused = 1;
    machine().advanceTime(60ms);
    EXPECT_FALSE(portContext()->Poller.Running);
    EXPECT_FALSE(portContext()->Poller.InFlight);
    // Requests are allowed again before the longer wait, so the unchanged count proves that the
    // cycle has ended and is not merely being held back.
    deviceContext()->UsbRequestsRefused = 0;
    machine().advanceTime(200ms);
    EXPECT_EQ(modemStatusRequests(), 1u);
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    EXPECT_FALSE(portContext()->Poller.Started);
    removeDevice();
    expectNothingLeft();
}

TEST_F(PollThroughDeviceTest, TableWithoutAModemStatusEntryFailsTheStart)
{
    plugPort(PortModel::Poller);
    SerialIoctlHandler *table = portContext()->Protocol->IoctlTable;
    SerialIoctlHandler saved = table[POLL_IOCTL_INDEX];
    // The entry is missing only while the port opens and is put back directly afterwards, before
    // any check can end the test.
    table[POLL_IOCTL_INDEX] = nullptr;
    SerialClient client = openPort();
    table[POLL_IOCTL_INDEX] = saved;
    // The failed start is seen in the protocol's log; the port itself still opened.
    EXPECT_EQ(protocolLog()->PollerStartStatus, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(portContext()->Poller.Running);
    EXPECT_FALSE(portContext()->Poller.Started);
    EXPECT_EQ(client.close(), STATUS_SUCCESS);
    removeDevice();
    expectNothingLeft();
}

// A close at any point of the poll cycle: whichever of the poll at the
// device, its completion, the re-poll timer and the next send the stop
// meets, on whichever processor, it returns, the cycle ends and nothing is
// left.
class PollerStopSweepTest : public PollThroughDeviceTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return withHalfMillisecondTicks(testMachineOptions(GetParam())); }
};

TEST_P(PollerStopSweepTest, CloseDuringAnyPhaseOfThePollEndsTheCycle)
{
    plugPoller();
    answer(0xC1, kModemStatusRequest, {MODEM_STATUS_CTS});
    // Each poll spends 7 ms at the device.
    hc_->setLatency(7ms);
    // The second member of the parameter pair is the seed. It selects the moments of closing,
    // while the machine options take the whole pair.
    const uint64_t seed = std::get<1>(GetParam());
    for (int cycle = 0; cycle < 4; ++cycle) {
        SerialClient client = openPort();
        // Picks a delay from 0 to 59.5 ms in half-millisecond steps, more than one poll interval.
        // Seed 7 in cycle 1 gives (259 + 11) % 120 = 30, so the close comes after 15 ms.
        machine().advanceTime(std::chrono::microseconds(500 * ((seed * 37 + cycle * 11) % 120)));
        EXPECT_EQ(client.close(), STATUS_SUCCESS);
        // Closing does not remove the device, so its context can still be read and the next cycle
        // can open the same port again.
        PortContext *port = portContext();
        EXPECT_FALSE(port->Poller.Started);
        EXPECT_FALSE(port->Poller.Running);
        EXPECT_FALSE(port->Poller.InFlight);
        // Counted after the close, so any poll sent during the following 100 ms, about two
        // intervals, would show as a difference.
        size_t polls = modemStatusRequests();
        machine().advanceTime(100ms);
        EXPECT_EQ(modemStatusRequests(), polls);
    }
    removeDevice();
    expectNothingLeft();
}

// Each processor count runs with five seeds of four closes each, which gives twenty different
// delays.
INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, PollerStopSweepTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(0u, 1u, 7u, 42u, 1234u)));

} // namespace
} // namespace tq58::test
