// The operational-mode requests against a scripted MCPC function: the
// activation confirmed, unconfirmed, confirmed too late and stalled, the
// deactivation and mode selection, a second request while one waits, and
// the request's outcome when a confirmation races its time-out.
#include "cdc_engine_fixture.h"

namespace tq58::test {
namespace {

using namespace std::chrono_literals;
using devices::ControlMatch;

// Drives the mode requests against a scripted USB function whose control replies decide whether a
// confirmation notification follows. A test plugs the function, in most cases starts notification
// processing, scripts the replies and then sends a request. The outcome shows in the object's
// state, or in a completion block whose event the test waits on. Time is the machine's own clock,
// so the tests can tell a wait ended by a confirmation from one ended by the one-second time-out.
constexpr uint8_t kVendorInterfaceOut = 0x41;
constexpr uint16_t kLink = 0x0105;
constexpr uint8_t kMode = 0x07;

// Carries no link, mode or data, so the same notification confirms an activation and a mode
// selection alike. Its code 0x31 is also the offset of the waiter slot that the tests expect to
// find empty once a request has ended.
std::vector<uint8_t> confirmation()
{
    return notification(0xC1, 0x31, 0, 0, {});
}

class McpcModeTest : public CdcEngineTest {
protected:
    void plugMcpcFunction()
    {
        // Both settings hold a bit above the number itself: 0x00010105 for the link and 0x107 for
        // the mode. The requests are expected to carry just 0x0105 and 0x07.
        setDriverDword(u"MCPCOperationalLink", 0x00010000u | kLink);
        setDriverDword(u"MCPCOperationalMode", 0x100u | kMode);
        plugFunction(8);
        object()->McpcFunction = 1;
    }

    // The handset answers each request; with confirm it confirms it at once.
    void answer(uint8_t request, bool confirm)
    {
        device().onControl(ControlMatch::request(kVendorInterfaceOut, request),
                           [this, confirm](const usb::UsbSetupPacket &, std::span<const uint8_t> out) {
                               sent_.emplace_back(out.begin(), out.end());
                               // The confirmation is pushed before the control reply is returned,
                               // so it can reach the driver while the request itself is still
                               // completing.
                               if (confirm)
                                   device().pushIn(kInterruptIn, confirmation());
                               return usb::UsbDeviceReply::ok();
                           });
    }

    // Keeps only requests of type 0x41 (host to device, vendor, interface), so that other control
    // traffic does not disturb the counts and indexes the tests use.
    std::vector<usb::UsbSetupPacket> vendorRequests() const
    {
        std::vector<usb::UsbSetupPacket> requests;
        for (auto &setup : device_->controlRequests())
            if (setup.bmRequestType == kVendorInterfaceOut)
                requests.push_back(setup);
        return requests;
    }

    // Two seconds take the clock past the one-second time-out, so a record still held by a timer
    // has had its chance to go. noteRecords must run before the request, or the count is compared
    // with 0.
    void expectNoRequestLeft()
    {
        machine().advanceTime(2s);
        EXPECT_EQ(machine().pool().usageByTag(SERIAL_POOL_TAG).liveBlocks, recordsBefore_)
            << machine().pool().leakReport();
    }

    void noteRecords() { recordsBefore_ = machine().pool().usageByTag(SERIAL_POOL_TAG).liveBlocks; }

    // An activation sent without waiting; its outcome reaches block.
    NTSTATUS sendActivation(ModeCompletionBlock &block)
    {
        // The block is made ready before sending because the request may end before the call
        // returns. A notification event stays signalled, so a test may wait on it or read it
        // later. The block must live until the request has ended.
        KeInitializeEvent(&block.Event, NotificationEvent, FALSE);
        block.Status = STATUS_PENDING;
        UCHAR data[2] = {0x02, kMode};
        return SendActivateRequest(object(), kLink, 2, data, SignalModeRequestEvent, &block);
    }

    std::vector<std::vector<uint8_t>> sent_;
    size_t recordsBefore_ = 0;
};

TEST_F(McpcModeTest, ConfirmedActivationSetsTheActiveLink)
{
    plugMcpcFunction();
    startProcessing();
    answer(0x62, true);
    Duration before = machine().now();
    ActivateOperationalMode(object());
    // Less than a second proves that the confirmation ended the wait and not the time-out.
    EXPECT_LT(machine().now() - before, 1s);
    EXPECT_EQ(object()->Active, 1);
    EXPECT_EQ(object()->ActiveLink, kLink);
    auto requests = vendorRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bRequest, 0x62);
    EXPECT_EQ(requests[0].wValue, kLink);
    EXPECT_EQ(requests[0].wIndex, 0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], (std::vector<uint8_t>{0x02, kMode}));
}

TEST_F(McpcModeTest, ActivationWithoutConfirmationTimesOutAfterASecond)
{
    plugMcpcFunction();
    startProcessing();
    answer(0x62, false);
    noteRecords();
    ModeCompletionBlock block;
    Duration before = machine().now();
    sendActivation(block);
    ASSERT_EQ(WaitAtPassiveLevel(&block.Event, nullptr, "test"), STATUS_SUCCESS);
    EXPECT_GE(machine().now() - before, 1s);
    EXPECT_EQ(block.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(object()->Active, 0);
    expectNoRequestLeft();
}

TEST_F(McpcModeTest, ConfirmationAfterTheTimeOutChangesNothing)
{
    plugMcpcFunction();
    startProcessing();
    answer(0x62, false);
    ModeCompletionBlock block;
    sendActivation(block);
    // The request times out at 1000 ms and the confirmation comes at 1500 ms, when no request is
    // waiting for it; the status and the inactive state must both stay as the time-out left them.
    machine().advanceTime(1500ms);
    push(confirmation());
    EXPECT_EQ(KeReadStateEvent(&block.Event), 1);
    EXPECT_EQ(block.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(object()->Active, 0);
}

TEST_F(McpcModeTest, StalledActivationEndsWithItsFailureBeforeTheTimeOut)
{
    plugMcpcFunction();
    startProcessing();
    device().failControl(ControlMatch::request(kVendorInterfaceOut, 0x62), devices::UsbFault::stall(-1));
    noteRecords();
    ModeCompletionBlock block;
    Duration before = machine().now();
    sendActivation(block);
    ASSERT_EQ(WaitAtPassiveLevel(&block.Event, nullptr, "test"), STATUS_SUCCESS);
    EXPECT_LT(machine().now() - before, 1s);
    EXPECT_FALSE(NT_SUCCESS(block.Status));
    // The failure has to be the transfer's own: a time-out here would mean the stall was ignored
    // and the wait ran on.
    EXPECT_NE(block.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(object()->Active, 0);
    // No confirmation came to empty the slot, so the failure path must do it.
    EXPECT_EQ(object()->WaiterSlots[CDC_VENDOR_SLOT_BASE + 0x31], nullptr);
    expectNoRequestLeft();
}

// With processing stopped there is no request buffer: the activation sends
// its data all the same, and its wait ends by the time-out.
TEST_F(McpcModeTest, ActivationWhileNotificationsAreStoppedSendsItsOwnData)
{
    plugMcpcFunction();
    // The handset does confirm, but with processing stopped the confirmation does not reach the
    // waiting request, so the full second passes.
    answer(0x62, true);
    ASSERT_EQ(object()->RequestBuffer, nullptr);
    Duration before = machine().now();
    ActivateOperationalMode(object());
    EXPECT_GE(machine().now() - before, 1s);
    EXPECT_EQ(object()->Active, 0);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], (std::vector<uint8_t>{0x02, kMode}));
}

TEST_F(McpcModeTest, ModeSelectionAndDeactivationKeepTheState)
{
    plugMcpcFunction();
    startProcessing();
    answer(0x62, true);
    answer(0x60, true);
    answer(0x63, false);
    ActivateOperationalMode(object());
    ASSERT_EQ(object()->Active, 1);
    EXPECT_EQ(SelectModeSync(object(), kMode), STATUS_SUCCESS);
    EXPECT_EQ(object()->ModeSelected, 1);
    EXPECT_EQ(object()->SelectedMode, kMode);
    // The deactivation is not confirmed: it times out, and still leaves the
    // state inactive with no mode, and notifications stopped.
    EXPECT_EQ(DeactivateOperationalMode(object()), STATUS_IO_TIMEOUT);
    EXPECT_EQ(object()->Active, 0);
    EXPECT_EQ(object()->ModeSelected, 0);
    EXPECT_EQ(object()->SelectedMode, 0);
    // The deactivation gives up the use that startProcessing took. On a function that is not MCPC
    // the count stays at 1, as OtherSubclassesSendNothing checks.
    EXPECT_EQ(object()->UseCount, 0);
    auto requests = vendorRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].bRequest, 0x60);
    EXPECT_EQ(requests[1].wValue, kMode);
    EXPECT_EQ(requests[2].bRequest, 0x63);
    EXPECT_EQ(requests[2].wValue, kLink);
}

TEST_F(McpcModeTest, SecondRequestWhileOneWaitsFailsAtOnce)
{
    plugMcpcFunction();
    startProcessing();
    answer(0x62, false);
    answer(0x60, false);
    ModeCompletionBlock first, second;
    KeInitializeEvent(&second.Event, NotificationEvent, FALSE);
    sendActivation(first);
    // The refusal is reported twice: STATUS_DEVICE_BUSY is returned, and the completion routine
    // still runs with STATUS_UNSUCCESSFUL, so a caller that waits on the event does not hang.
    EXPECT_EQ(SendSelectModeRequest(object(), kMode, SignalModeRequestEvent, &second), STATUS_DEVICE_BUSY);
    EXPECT_EQ(KeReadStateEvent(&second.Event), 1);
    EXPECT_EQ(second.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(vendorRequests().size(), 1u);
    // Both blocks are locals of this test, so the first request must time out before they go out
    // of scope.
    ASSERT_EQ(WaitAtPassiveLevel(&first.Event, nullptr, "test"), STATUS_SUCCESS);
}

TEST_F(McpcModeTest, OtherSubclassesSendNothing)
{
    // McpcFunction is not set here, so the three calls succeed without a request and without
    // waiting.
    plugFunction(8);
    startProcessing();
    ActivateOperationalMode(object());
    EXPECT_EQ(SelectModeSync(object(), 1), STATUS_SUCCESS);
    EXPECT_EQ(DeactivateOperationalMode(object()), STATUS_SUCCESS);
    EXPECT_TRUE(vendorRequests().empty());
    EXPECT_EQ(object()->UseCount, 1);
}

// A confirmation arriving while the request is registered or as its timer
// fires: whatever the order, the request ends exactly once, and it reports
// success exactly when the activation took effect.
class McpcRaceTest : public McpcModeTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(McpcRaceTest, ConfirmationAndTimeOutAgreeOnTheOutcome)
{
    plugMcpcFunction();
    startProcessing();
    answer(0x62, false);
    // 0 ms races the confirmation with the sending and registering of the request; the other three
    // fall just before, at and just after the one-second timer.
    for (Duration delay : {0ms, 999ms, 1000ms, 1001ms}) {
        // No deactivation is sent between rounds, so a success in one round would otherwise leave
        // Active at 1 and spoil the comparison in the next.
        object()->Active = 0;
        ModeCompletionBlock block;
        machine().spawnThread("handset", [this, delay] {
            if (delay.count() != 0) {
                LARGE_INTEGER due = relativeTime(delay);
                KeDelayExecutionThread(KernelMode, FALSE, &due);
            }
            device().pushIn(kInterruptIn, confirmation());
        });
        sendActivation(block);
        ASSERT_EQ(WaitAtPassiveLevel(&block.Event, nullptr, "test"), STATUS_SUCCESS);
        // Lets a confirmation that lost the race, such as the one at 1001 ms, arrive and be
        // dropped before the state is compared and the next round begins.
        machine().advanceTime(2s);
        EXPECT_EQ(block.Status == STATUS_SUCCESS, object()->Active == 1) << delay.count();
        EXPECT_TRUE(block.Status == STATUS_SUCCESS || block.Status == STATUS_IO_TIMEOUT) << block.Status;
        EXPECT_EQ(object()->WaiterSlots[CDC_VENDOR_SLOT_BASE + 0x31], nullptr);
    }
}

// Two processor counts with six seeds each give twelve runs.
INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, McpcRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u)));

} // namespace
} // namespace tq58::test
