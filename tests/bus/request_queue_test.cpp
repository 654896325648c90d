// The bus device's serialised queue between the children: one request in
// flight, the others in order, bulk transfers not held, aborts and cancels
// of waiting and current requests, and a sweep over processors and seeds.
#include <gtest/gtest.h>

#include "child_request_fixture.h"

namespace tq58::test {
namespace {

TEST_F(SerializedQueueTest, SecondChildWaitsForTheFirstRequest)
{
    installBusPackage();
    plugHandset();
    controller().setLatency(std::chrono::milliseconds(10));
    StringRequest first;
    StringRequest second;
    startStringRequest(child(u"Mi_02"), first);
    startStringRequest(child(u"Mi_04"), second);
    ASSERT_TRUE(machine().runUntil([&] { return second.sent->done; }, std::chrono::seconds(5)));
    EXPECT_EQ(first.sent->status, STATUS_SUCCESS);
    EXPECT_EQ(second.sent->status, STATUS_SUCCESS);
    EXPECT_GE(second.sent->completedAt - first.sent->completedAt, std::chrono::milliseconds(10));
}

// ABORT_PIPE without a pipe ends the sending child's waiting requests with
// STATUS_CANCELLED; another child's request behind them still runs.
TEST_F(SerializedQueueTest, AbortWithoutPipeCancelsOnlyTheChildsWaitingRequests)
{
    installBusPackage();
    plugHandset();
    controller().setLatency(std::chrono::milliseconds(10));
    PDEVICE_OBJECT a = child(u"Mi_02");
    PDEVICE_OBJECT b = child(u"Mi_04");
    StringRequest inFlight;
    StringRequest waitingOfB;
    StringRequest waitingOfA;
    startStringRequest(a, inFlight);
    startStringRequest(b, waitingOfB);
    startStringRequest(a, waitingOfA);
    abortWithoutPipe(b);
    ASSERT_TRUE(
        machine().runUntil([&] { return inFlight.sent->done && waitingOfB.sent->done && waitingOfA.sent->done; },
                           std::chrono::seconds(5)));
    EXPECT_EQ(waitingOfB.sent->status, STATUS_CANCELLED);
    EXPECT_EQ(waitingOfA.sent->status, STATUS_SUCCESS);
    EXPECT_EQ(inFlight.sent->status, STATUS_SUCCESS);

    // A cancelled waiting request does not hold up the ones behind it.
    StringRequest current;
    StringRequest cancelled;
    StringRequest behind;
    startStringRequest(a, current);
    startStringRequest(b, cancelled);
    startStringRequest(a, behind);
    IoCancelIrp(cancelled.sent->irp);
    ASSERT_TRUE(machine().runUntil([&] { return behind.sent->done; }, std::chrono::seconds(5)));
    EXPECT_EQ(cancelled.sent->status, STATUS_CANCELLED);
    EXPECT_EQ(behind.sent->status, STATUS_SUCCESS);
}

// A bulk transfer is not held behind another child's serialised request.
TEST_F(SerializedQueueTest, BulkTransferIsNotHeld)
{
    installBusPackage();
    plugHandset();
    PDEVICE_OBJECT device = child(u"Mi_02");
    std::vector<uint8_t> configuration = childConfiguration(device);
    auto select = selectionFor(configuration);
    ASSERT_EQ(submit(device, select->get()), STATUS_SUCCESS);
    PUSBD_INTERFACE_INFORMATION data = entryAt(select->get(), 1);
    USBD_PIPE_HANDLE out = USB_ENDPOINT_DIRECTION_IN(data->Pipes[0].EndpointAddress) ? data->Pipes[1].PipeHandle
                                                                                     : data->Pipes[0].PipeHandle;
    // The modem's string request never completes: the queue stays busy.
    handset_->failControl(devices::ControlMatch{.bmRequestType = 0x80, .bRequest = 0x06},
                          devices::UsbFault::neverCompletes());
    StringRequest stuck;
    startStringRequest(child(u"Mi_00"), stuck);
    std::vector<uint8_t> message = {1, 2, 3};
    UrbBuffer write;
    UsbBuildInterruptOrBulkTransferRequest(write.get(), sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), out,
                                           message.data(), nullptr, message.size(), 0, nullptr);
    EXPECT_EQ(submit(device, write.get()), STATUS_SUCCESS);
    EXPECT_FALSE(stuck.sent->done);
    IoCancelIrp(stuck.sent->irp);
    ASSERT_TRUE(machine().runUntil([&] { return stuck.sent->done; }, std::chrono::seconds(5)));
    EXPECT_EQ(stuck.sent->status, STATUS_CANCELLED);
}

// The aborting child's request in flight is cancelled too, and the queue
// goes on with another child's waiting request.
TEST_F(SerializedQueueTest, AbortWithoutPipeCancelsTheChildsRequestInFlight)
{
    installBusPackage();
    plugHandset();
    handset_->failControl(devices::ControlMatch{.bmRequestType = 0x80, .bRequest = 0x06},
                          devices::UsbFault::neverCompletes());
    PDEVICE_OBJECT a = child(u"Mi_02");
    StringRequest stuck;
    StringRequest behind;
    startStringRequest(a, stuck);
    startStringRequest(child(u"Mi_04"), behind);
    EXPECT_FALSE(stuck.sent->done);
    abortWithoutPipe(a);
    ASSERT_TRUE(machine().runUntil([&] { return stuck.sent->done && behind.sent->done; }, std::chrono::seconds(5)));
    EXPECT_EQ(stuck.sent->status, STATUS_CANCELLED);
    EXPECT_EQ(behind.sent->status, STATUS_SUCCESS);
}

// Children's serialised requests and their cancellation from several
// processors: each request completes once, with success or STATUS_CANCELLED,
// and the queue never stalls.
class SerializedQueueSweepTest : public SerializedQueueTest,
                                 public ::testing::WithParamInterface<std::tuple<unsigned, uint64_t>> {
protected:
    sim::MachineOptions machineOptions() override
    {
        return testMachineOptions(std::get<1>(GetParam()), std::get<0>(GetParam()));
    }
};

TEST_P(SerializedQueueSweepTest, EveryRequestCompletesOnce)
{
    installBusPackage();
    plugHandset();
    controller().setLatency(std::chrono::milliseconds(1));
    PDEVICE_OBJECT devices[] = {child(u"Mi_00"), child(u"Mi_02"), child(u"Mi_04")};
    constexpr int kRequests = 9;
    StringRequest requests[kRequests];
    for (int index = 0; index < kRequests; ++index) {
        UsbBuildGetDescriptorRequest(requests[index].urb.get(), sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_STRING_DESCRIPTOR_TYPE, 0, 0, requests[index].buffer.data(), nullptr, 255,
                                     nullptr);
        machine().spawnThread("function driver", [&, index] {
            requests[index].sent =
                SendInternalIoctl(devices[index % 3], IOCTL_INTERNAL_USB_SUBMIT_URB, requests[index].urb.get());
        });
    }
    ASSERT_TRUE(machine().runUntil(
        [&] {
            return std::all_of(std::begin(requests), std::end(requests), [](auto &r) { return r.sent != nullptr; });
        },
        std::chrono::seconds(1)));
    machine().spawnThread("canceller", [&] {
        IoCancelIrp(requests[4].sent->irp);
        IoCancelIrp(requests[7].sent->irp);
    });
    ASSERT_TRUE(machine().runUntil(
        [&] { return std::all_of(std::begin(requests), std::end(requests), [](auto &r) { return r.sent->done; }); },
        std::chrono::seconds(5)));
    for (int index = 0; index < kRequests; ++index) {
        SCOPED_TRACE(index);
        if (index == 4 || index == 7)
            EXPECT_TRUE(requests[index].sent->status == STATUS_CANCELLED ||
                        requests[index].sent->status == STATUS_SUCCESS);
        else
            EXPECT_EQ(requests[index].sent->status, STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, SerializedQueueSweepTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(1u, 2u, 3u, 4u, 5u)));

} // namespace
} // namespace tq58::test
