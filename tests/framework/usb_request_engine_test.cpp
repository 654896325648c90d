// The USB request engine against the scripted device on the simulated hub:
// results, time-outs in virtual time, cancellation, stall recovery, deferred
// submission, the port status and the layer's small services.
#include <cstring>

#include "usb_stack_fixture.h"
#include "usb_request_engine.h"

namespace tq58::test {
namespace {

using devices::ControlMatch;
using devices::UsbFault;
namespace desc = devices::descriptors;

// Request type for host to device, vendor type, addressed to the device. With kRequest it names
// the request that buildVendor makes, so a script set for this pair applies to it.
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kRequest = 0x22;

// The starting values differ from what a delivered result is expected to hold: a final status is
// not STATUS_PENDING, and the flags seen in these tests are 0 and 1. A field that was not written
// therefore shows.
struct CallbackLog {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    UCHAR flag = 0xFF;
    PURB urb = nullptr;
    Duration at{};
    // Number of transfers already logged when the callback ran, which tells whether a recovery
    // came before it.
    size_t logSizeAtCall = 0;
    // What the request still held when the callback ran.
    size_t irpsAtCall = 0;
    size_t recordsAtCall = 0;
    LONG inFlightAtCall = 0;
};

// Lets the callback reach the controller without a pointer in each log. It is set for the length
// of one test.
usb::HostController *g_hc = nullptr;

// Takes its snapshot of pool and reference count at the moment of the call, because the test looks
// later, when everything has been released anyway. The flag is 1 when SubmitUrbAsync delivers from
// a completion, and 0 for a failure before sending or for a result that comes through the timed
// routine.
VOID RecordCallback(PDEVICE_OBJECT DeviceObject, PURB Urb, PVOID Context, PIO_STATUS_BLOCK IoStatus, UCHAR Flag)
{
    auto *log = static_cast<CallbackLog *>(Context);
    const sim::Pool &pool = sim::Machine::current().pool();
    log->irpsAtCall = pool.usageByTag(FRAMEWORK_IRP_POOL_TAG).liveBlocks;
    log->recordsAtCall = pool.usageByTag(FRAMEWORK_POOL_TAG).liveBlocks;
    DeviceContext *device = DeviceObject != nullptr ? GetDeviceContext(DeviceObject) : nullptr;
    log->inFlightAtCall = device != nullptr ? device->InFlightCount : 0;
    ++log->calls;
    log->status = IoStatus->Status;
    log->information = IoStatus->Information;
    log->flag = Flag;
    log->urb = Urb;
    log->at = sim::Machine::current().now();
    log->logSizeAtCall = g_hc ? g_hc->transferLog().size() : 0;
}

class UsbRequestEngineTest : public UsbStackTest {
protected:
    void SetUp() override
    {
        UsbStackTest::SetUp();
        // One vendor interface with a bulk IN endpoint 0x81 and a bulk OUT endpoint 0x02, 64 bytes
        // each. This order decides the pipe order after selectConfiguration.
        useDevice(desc::device(0x1B3C, 0x0A25, 0x0100),
                  {desc::configuration(
                      1, {desc::interface(0, 0, 2, 0xFF), desc::endpoint(0x81, 2, 64), desc::endpoint(0x02, 2, 64)})});
        plug();
        g_hc = &hostController();
        // Drops the traffic of plugging in, so that the log holds the test's own transfers. The
        // baselines follow for the same reason: what the device keeps while plugged in is not
        // counted as left over.
        hostController().clearTransferLog();
        baselineRefs_ = context()->InFlightCount;
        baselineRecords_ = machine().pool().usageByTag(FRAMEWORK_POOL_TAG).liveBlocks;
        baselineStrings_ = machine().pool().usageByTag(FRAMEWORK_STRING_POOL_TAG).liveBlocks;
    }
    void TearDown() override
    {
        // Cleared before the base class takes the controller down, so no late callback can use it.
        g_hc = nullptr;
        UsbStackTest::TearDown();
    }

    // Nothing of the engine is left: no IRP, record, wait block or tracker,
    // and every I/O reference it took is back.
    void expectNothingLeft()
    {
        // Late completions and work items must finish first, or their memory would be taken for a
        // leak.
        machine().runUntilIdle();
        // Compared with zero and not with a baseline: an idle device holds no private IRP.
        EXPECT_EQ(machine().pool().usageByTag(FRAMEWORK_IRP_POOL_TAG).liveBlocks, 0u) << machine().pool().leakReport();
        EXPECT_EQ(machine().pool().usageByTag(FRAMEWORK_POOL_TAG).liveBlocks, baselineRecords_)
            << machine().pool().leakReport();
        EXPECT_EQ(machine().pool().usageByTag(FRAMEWORK_STRING_POOL_TAG).liveBlocks, baselineStrings_);
        EXPECT_EQ(context()->InFlightCount, baselineRefs_);
    }

    // Queues ForwardIrpWorker for irp, whose next location is prepared, on
    // the critical work queue with a record of the framework's pool, and
    // lets it run.
    void runForwardIrpWorker(PIRP irp)
    {
        // The worker takes over this record and has to free it, which the record count in
        // expectNothingLeft confirms.
        auto *record = static_cast<ForwardIrpRecord *>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(ForwardIrpRecord), FRAMEWORK_POOL_TAG));
        memset(record, 0, sizeof *record);
        record->DeviceObject = fdo_;
        record->Irp = irp;
        ExInitializeWorkItem(&record->WorkItem, ForwardIrpWorker, record);
        ExQueueWorkItem(&record->WorkItem, CriticalWorkQueue);
        machine().runUntilIdle();
    }

    void buildVendor(PURB urb, uint8_t request = kRequest)
    {
        // The URB usually lives uninitialised on the stack. The request has no data stage and no
        // direction flag, so it goes out as a host-to-device request and its outcome rests on the
        // setup packet alone.
        memset(urb, 0, sizeof(URB));
        UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0,
                              0, request, 0x1234, 0, nullptr, nullptr, 0, nullptr);
    }

    size_t wireRequests(uint8_t bRequest) const
    {
        size_t n = 0;
        // The type test keeps out standard requests that share the number. Each match adds 1. The
        // count comes from the device, so it shows what truly reached it.
        for (const auto &setup : device_->controlRequests())
            n += setup.bRequest == bRequest && setup.type() == 2;
        return n;
    }

    std::vector<usb::UsbTransferRecord> clearFeatures() { return transfers(URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT); }

    // Selects the configuration through the engine and returns the bulk IN pipe.
    USBD_PIPE_INFORMATION selectConfiguration()
    {
        auto &bytes = device_->configurations()[0];
        // The URB points to these bytes, and both they and the URB are members so that they last
        // beyond this function.
        config_.assign(bytes.begin(), bytes.end());
        size_t size = GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 2);
        // A vector of 64-bit words gives the URB the alignment its pointers need. Dividing by 8
        // and adding 1 rounds the size up.
        select_.assign(size / 8 + 1, 0);
        auto urb = reinterpret_cast<PURB>(select_.data());
        UsbBuildSelectConfigurationRequest(urb, (USHORT)size,
                                           reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_.data()));
        // The caller has to state the interface size and the transfer limits. The bus driver then
        // fills in the rest of the pipe data, including the handles.
        urb->UrbSelectConfiguration.Interface.Length = (USHORT)GET_USBD_INTERFACE_SIZE(2);
        urb->UrbSelectConfiguration.Interface.Pipes[0].MaximumTransferSize = 4096;
        urb->UrbSelectConfiguration.Interface.Pipes[1].MaximumTransferSize = 4096;
        EXPECT_EQ(TQUSB_CallUSBD(fdo_, urb), STATUS_SUCCESS);
        // Pipe 0 is endpoint 0x81, the first endpoint of the descriptor.
        return urb->UrbSelectConfiguration.Interface.Pipes[0];
    }

    LONG baselineRefs_ = 0;
    size_t baselineRecords_ = 0;
    size_t baselineStrings_ = 0;
    std::vector<uint8_t> config_;
    std::vector<uint64_t> select_;
};

TEST_F(UsbRequestEngineTest, SubmitDeliversTheResultOnceFromTheCompletion)
{
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    NTSTATUS status = SubmitUrbAsync(fdo_, &urb, RecordCallback, &log, 0);
    machine().runUntilIdle();
    // The return value says that the request was taken, and either form may occur. The stall
    // itself is reported through the callback.
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_PENDING);
    EXPECT_EQ(log.calls, 1);
    // The scripted device stalls a vendor request nobody handles.
    EXPECT_EQ(log.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log.flag, 1);
    EXPECT_EQ(log.urb, &urb);
    // The URB keeps the bus's own code, while the callback gets the general failure status.
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(wireRequests(kRequest), 1u);
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, InvalidArgumentsNeverCallBack)
{
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    EXPECT_EQ(SubmitUrbAsync(fdo_, nullptr, RecordCallback, &log, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SubmitUrbAsync(fdo_, &urb, nullptr, &log, 0), STATUS_INVALID_PARAMETER);
    // A device object without a DeviceContext.
    PDEVICE_OBJECT bare = nullptr;
    // An extension size of 0 leaves DeviceExtension null, which is how such an object can be
    // recognised.
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &bare), STATUS_SUCCESS);
    ASSERT_EQ(bare->DeviceExtension, nullptr);
    EXPECT_EQ(SubmitUrbAsync(bare, &urb, RecordCallback, &log, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(TQUSB_CallUSBD(bare, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TQUSB_CallUSBD_UnStall(fdo_, nullptr), STATUS_INVALID_PARAMETER);
    ULONG port = 0;
    EXPECT_EQ(TQUSB_GetPortStatus(bare, &port), STATUS_INVALID_PARAMETER);
    CallbackLog timed;
    // Unlike SubmitUrbAsync, the timed routine calls back even for a bad device object, so a
    // caller that counts on its callback is not left waiting.
    EXPECT_EQ(TQUSB_CallUSBD_UnStall_Async_Timed(bare, &urb, RecordCallback, &timed), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(timed.calls, 1); // a failure before the tracker exists is still delivered
    EXPECT_EQ(timed.flag, 0);
    IoDeleteDevice(bare);
    // None of the refusals reached the bus.
    EXPECT_TRUE(hostController().transferLog().empty());
    expectNothingLeft();
}

// The time-out is raised to at least 50 ms and ends the request with
// STATUS_IO_TIMEOUT on the first clock tick at or after it.
struct TimeoutCase {
    const char *name;
    LONGLONG timeout;
    Duration expected;
};

class EngineTimeoutTest : public UsbRequestEngineTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(EngineTimeoutTest, NeverAnsweredRequestTimesOut)
{
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), UsbFault::neverCompletes());
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    Duration start = machine().now();
    EXPECT_EQ(SubmitUrbAsync(fdo_, &urb, RecordCallback, &log, GetParam().timeout), STATUS_PENDING);
    // The bound of five virtual seconds turns a time-out that does not come into a failed check
    // instead of an endless run.
    machine().runUntil([&] { return log.calls > 0; }, std::chrono::seconds(5));
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(log.flag, 1);
    EXPECT_EQ(log.at - start, GetParam().expected);
    // The timer ends the request by cancelling it, so the URB reads as cancelled. Only the status
    // given to the callback is turned into a time-out.
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    // Leaves time for a second delivery, from the timer or from the cancelled IRP, to show up.
    machine().advanceTime(std::chrono::seconds(1));
    EXPECT_EQ(log.calls, 1);
    expectNothingLeft();
}

// A tick is 15.625 ms. For 50 ms, three ticks make 46.875 ms and are too few, so the request ends
// on the fourth at 62.5 ms. The 1 ms case is raised to 50 ms and ends there too. For 300 ms, 19
// ticks make 296.875 ms, so the 20th at 312.5 ms ends it.
INSTANTIATE_TEST_SUITE_P(Engine, EngineTimeoutTest,
                         ::testing::Values(TimeoutCase{"one_ms_is_raised_to_fifty", 10000, 4 * kTick},
                                           TimeoutCase{"at_the_minimum", 500000, 4 * kTick},
                                           TimeoutCase{"longer", 3000000, 20 * kTick}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbRequestEngineTest, CompletionBeforeTheTimerCancelsIt)
{
    hostController().setLatency(std::chrono::milliseconds(10));
    // Without this handler the device would stall the vendor request and the test would see a
    // failure.
    device_->onControl(ControlMatch::request(kVendorOut, kRequest),
                       [](const usb::UsbSetupPacket &, std::span<const uint8_t>) { return usb::UsbDeviceReply::ok(); });
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    Duration start = machine().now();
    EXPECT_EQ(SubmitUrbAsync(fdo_, &urb, RecordCallback, &log, 1000000), STATUS_PENDING);
    // Passes both the reply at 10 ms and the 100 ms at which the timer would have fired, so a
    // single call shows that the timer did nothing more.
    machine().advanceTime(std::chrono::seconds(1));
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_SUCCESS);
    // A completion arrives at its exact time and is not rounded to a tick as a time-out is.
    EXPECT_EQ(log.at - start, std::chrono::milliseconds(10));
    expectNothingLeft();
}

// The callback may release a waiter that unloads the driver: by then the
// private IRP and its record are already freed, while the request's I/O
// reference still keeps the device until the callback returns. With or
// without a timer that the completion beats.
class CompletionFreesFirstTest : public UsbRequestEngineTest, public ::testing::WithParamInterface<LONGLONG> {};

TEST_P(CompletionFreesFirstTest, TheRequestIsFreedBeforeItsCallback)
{
    device_->onControl(ControlMatch::request(kVendorOut, kRequest),
                       [](const usb::UsbSetupPacket &, std::span<const uint8_t>) { return usb::UsbDeviceReply::ok(); });
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    SubmitUrbAsync(fdo_, &urb, RecordCallback, &log, GetParam());
    machine().runUntilIdle();
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_SUCCESS);
    // These figures were taken inside the callback. Here, after the machine went idle, they would
    // be back at their baselines whatever the order had been.
    EXPECT_EQ(log.irpsAtCall, 0u);
    EXPECT_EQ(log.recordsAtCall, baselineRecords_);
    // The one extra reference is the request's own and goes back after the callback returns, as
    // expectNothingLeft then checks.
    EXPECT_EQ(log.inFlightAtCall, baselineRefs_ + 1);
    expectNothingLeft();
}

// 0 means no timer. 1000000 is 100 ms, which the immediate reply beats.
INSTANTIATE_TEST_SUITE_P(Timeouts, CompletionFreesFirstTest, ::testing::Values(0, 1000000));

TEST_F(UsbRequestEngineTest, WithoutTimeOutARequestWaitsForever)
{
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), UsbFault::neverCompletes());
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    EXPECT_EQ(SubmitUrbAsync(fdo_, &urb, RecordCallback, &log, 0), STATUS_PENDING);
    // Ten minutes of virtual time with no time-out given: the request stays out and keeps its I/O
    // reference.
    machine().advanceTime(std::chrono::minutes(10));
    EXPECT_EQ(log.calls, 0);
    EXPECT_EQ(context()->InFlightCount, baselineRefs_ + 1);
    // Unplugging ends it with the device's gone status, not a time-out.
    hostController().disconnect(port_);
    machine().runUntilIdle();
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_DEVICE_NOT_CONNECTED);
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, CancelledByTheStackBeforeTheTimerKeepsCancelled)
{
    // An abort needs a pipe handle, and selecting the configuration provides it.
    USBD_PIPE_INFORMATION in = selectConfiguration();
    uint8_t buffer[64];
    URB read{};
    UsbBuildInterruptOrBulkTransferRequest(&read, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), in.PipeHandle, buffer,
                                           nullptr, sizeof buffer, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                           nullptr);
    CallbackLog log;
    // The device has no data for this read, so it stays pending. Its time-out is 10000000 units,
    // one second, far beyond the 100 ms that pass before the abort.
    EXPECT_EQ(SubmitUrbAsync(fdo_, &read, RecordCallback, &log, 10000000), STATUS_PENDING);
    machine().advanceTime(std::chrono::milliseconds(100));
    EXPECT_EQ(log.calls, 0);
    URB abort{};
    abort.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    abort.UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    abort.UrbPipeRequest.PipeHandle = in.PipeHandle;
    // The abort is synchronous, and the read it ends has been delivered by the time it returns.
    // That is why the next check needs no further running of the machine.
    EXPECT_EQ(TQUSB_CallUSBD(fdo_, &abort), STATUS_SUCCESS);
    ASSERT_EQ(log.calls, 1);
    // A time-out leaves the same code in the URB, so the callback's status is what tells the two
    // apart. It must stay cancelled because the timer had not fired.
    EXPECT_EQ(log.status, STATUS_CANCELLED);
    EXPECT_EQ(read.UrbHeader.Status, USBD_STATUS_CANCELED);
    // Goes past the one-second time-out to show that the timer was stopped with the request.
    machine().advanceTime(std::chrono::seconds(2));
    EXPECT_EQ(log.calls, 1);
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, RefusedRequestsSendNothing)
{
    context()->UsbRequestsRefused = 1;
    URB urb;
    buildVendor(&urb);
    // A leftover value. The refusal must reset it to 0, so that the caller does not take it for an
    // answer from the bus.
    urb.UrbHeader.Status = 0x1234;
    CallbackLog log;
    EXPECT_EQ(SubmitUrbAsync(fdo_, &urb, RecordCallback, &log, 0), STATUS_DEVICE_BUSY);
    // The refusal arrives twice, as the return value and through the callback. A caller must not
    // clean up in both places.
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(log.flag, 0);
    EXPECT_EQ(urb.UrbHeader.Status, 0);
    // The synchronous routines and the port query honour the same switch and report the same
    // status.
    EXPECT_EQ(TQUSB_CallUSBD(fdo_, &urb), STATUS_DEVICE_BUSY);
    EXPECT_EQ(TQUSB_CallUSBD_UnStall(fdo_, &urb), STATUS_DEVICE_BUSY);
    CallbackLog timed;
    EXPECT_EQ(TQUSB_CallUSBD_UnStall_Async_Timed(fdo_, &urb, RecordCallback, &timed), STATUS_DEVICE_BUSY);
    EXPECT_EQ(timed.calls, 1);
    EXPECT_EQ(timed.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(timed.flag, 0);
    ULONG port = 0;
    EXPECT_EQ(TQUSB_GetPortStatus(fdo_, &port), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(hostController().transferLog().empty());
    context()->UsbRequestsRefused = 0;
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, NoMemoryIsDeliveredBeforeSending)
{
    // Makes allocations with the IRP tag fail, so the request stops before there is anything to
    // send.
    int rule = machine().pool().addFaultRule({.tag = FRAMEWORK_IRP_POOL_TAG});
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    EXPECT_EQ(SubmitUrbAsync(fdo_, &urb, RecordCallback, &log, 0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(log.calls, 1);
    // Flag 0 with one callback marks a failure before sending, the same pattern as a refusal.
    EXPECT_EQ(log.flag, 0);
    EXPECT_EQ(log.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(TQUSB_CallUSBD_UnStall(fdo_, &urb), STATUS_INSUFFICIENT_RESOURCES);
    // The rule has to go before later code needs an IRP again.
    machine().pool().removeFaultRule(rule);
    EXPECT_TRUE(hostController().transferLog().empty());
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, CallUsbdWaitsForTheResult)
{
    // 0xC0 is the device-to-host form of a vendor request. The reply has three bytes for a buffer
    // of eight.
    device_->onControl(ControlMatch::request(0xC0, 0x30), [](const usb::UsbSetupPacket &, std::span<const uint8_t>) {
        return usb::UsbDeviceReply::ok({7, 8, 9});
    });
    hostController().setLatency(std::chrono::milliseconds(20));
    uint8_t buffer[8] = {};
    URB urb{};
    // The short-transfer flag makes a reply shorter than the buffer a success instead of an error.
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, 0x30, 0, 0, buffer, nullptr,
                          sizeof buffer, nullptr);
    Duration start = machine().now();
    EXPECT_EQ(TQUSB_CallUSBD(fdo_, &urb), STATUS_SUCCESS);
    // The call returned after just the latency of 20 ms, so it waited for the completion and for
    // nothing longer.
    EXPECT_EQ(machine().now() - start, std::chrono::milliseconds(20));
    // The bus driver replaces the requested 8 by the 3 bytes that arrived.
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 3u);
    EXPECT_EQ(buffer[2], 9);
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, CallUsbdUsesTheDeviceTimeout)
{
    context()->UrbTimeout = 2000000; // 200 ms
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), UsbFault::neverCompletes());
    URB urb;
    buildVendor(&urb);
    Duration start = machine().now();
    EXPECT_EQ(TQUSB_CallUSBD(fdo_, &urb), STATUS_IO_TIMEOUT);
    // Twelve ticks make 187.5 ms and are too early. The 13th falls at 203.125 ms.
    EXPECT_EQ(machine().now() - start, 13 * kTick) << "the first tick at or after 200 ms";
    // TQUSB_CallUSBD never recovers.
    EXPECT_TRUE(clearFeatures().empty());
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, StallIsRecoveredBeforeTheFailureIsReported)
{
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), UsbFault::stall());
    URB urb;
    buildVendor(&urb);
    // The caller gets the failure of its own request, although the recovery that followed
    // succeeded.
    EXPECT_EQ(TQUSB_CallUSBD_UnStall(fdo_, &urb), STATUS_UNSUCCESSFUL);
    // The recovery uses a URB of its own, so the stall code in the caller's URB survives it.
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    auto log = hostController().transferLog();
    // The order in the log matters: first the failed request, then the request that clears the
    // halt.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.bRequest, kRequest);
    EXPECT_EQ(log[1].urbFunction, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT);
    // Request type 0x02 addresses an endpoint. The index 0x80 is endpoint 0 with the IN bit, the
    // default pipe that the vendor request used.
    EXPECT_EQ(log[1].setup,
              (usb::UsbSetupPacket{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x80, 0}));
    EXPECT_EQ(log[1].status, STATUS_SUCCESS);
    expectNothingLeft();
}

// Which failures lead to a CLEAR_FEATURE(ENDPOINT_HALT).
struct RecoveryCase {
    const char *name;
    UsbFault fault;
    NTSTATUS status;
    bool recovers;
};

class StallRecoveryTest : public UsbRequestEngineTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(StallRecoveryTest, OnlyStallsAreRecovered)
{
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), GetParam().fault);
    URB urb;
    buildVendor(&urb);
    EXPECT_EQ(TQUSB_CallUSBD_UnStall(fdo_, &urb), GetParam().status);
    // Counted in the controller's log, so it shows a recovery that was really sent and not merely
    // attempted.
    EXPECT_EQ(clearFeatures().size(), GetParam().recovers ? 1u : 0u);
    expectNothingLeft();
}

// The two cases with other state bits show that the stall and the gone device are recognised by
// the low part of the code: 0x80000004 recovers although the usual stall code has different top
// bits. The last case carries the stall code, but STATUS_BUFFER_OVERFLOW is a warning and not an
// error, so no recovery follows. Testing for mere lack of success would wrongly recover it.
INSTANTIATE_TEST_SUITE_P(
    Engine, StallRecoveryTest,
    ::testing::Values(
        RecoveryCase{"stall", UsbFault::stall(), STATUS_UNSUCCESSFUL, true},
        RecoveryCase{"stall_code_with_other_state_bits", UsbFault::status((USBD_STATUS)0x80000004, STATUS_UNSUCCESSFUL),
                     STATUS_UNSUCCESSFUL, true},
        RecoveryCase{"device_gone", UsbFault::gone(1), STATUS_DEVICE_NOT_CONNECTED, false},
        RecoveryCase{"device_gone_in_other_state_bits", UsbFault::status((USBD_STATUS)0x80007000, STATUS_UNSUCCESSFUL),
                     STATUS_UNSUCCESSFUL, false},
        RecoveryCase{"request_failed_is_no_stall", UsbFault::status(USBD_STATUS_REQUEST_FAILED, STATUS_UNSUCCESSFUL),
                     STATUS_UNSUCCESSFUL, false},
        RecoveryCase{"warning_status_is_no_error", UsbFault::status(USBD_STATUS_STALL_PID, STATUS_BUFFER_OVERFLOW),
                     STATUS_BUFFER_OVERFLOW, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbRequestEngineTest, TimedRequestWithCallbackRecoversThenCallsBack)
{
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), UsbFault::stall());
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    NTSTATUS status = TQUSB_CallUSBD_UnStall_Async_Timed(fdo_, &urb, RecordCallback, &log);
    // The stall may be known before the call returns or later. The callback brings the result in
    // both cases.
    EXPECT_TRUE(status == STATUS_PENDING || status == STATUS_UNSUCCESSFUL);
    machine().runUntilIdle();
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_UNSUCCESSFUL);
    // The request was sent, yet the flag is 0, because here the result is delivered by the timed
    // routine and not by SubmitUrbAsync.
    EXPECT_EQ(log.flag, 0);
    // The callback came after the halt was cleared.
    EXPECT_EQ(log.logSizeAtCall, 2u);
    ASSERT_EQ(clearFeatures().size(), 1u);
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, TimedRequestTimesOutAfter800Milliseconds)
{
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), UsbFault::neverCompletes());
    URB urb;
    buildVendor(&urb);
    Duration start = machine().now();
    // Neither callback nor wait block: the routine waits itself.
    EXPECT_EQ(TQUSB_CallUSBD_UnStall_Async_Timed(fdo_, &urb, nullptr, nullptr), STATUS_IO_TIMEOUT);
    // 51 ticks make 796.875 ms, just short of 800.
    EXPECT_EQ(machine().now() - start, 52 * kTick) << "the first tick at or after 800 ms";
    // A request that waits in its own block is never recovered.
    EXPECT_TRUE(clearFeatures().empty());
    expectNothingLeft();
}

// A timed request that times out is recovered like a stall. When the device
// ignores the CLEAR_FEATURE as well, the recovery waits no longer than the
// device's URB time-out or, when the device has none, the timed request's own
// 800 ms; then the caller gets the time-out. Each wait ends on a clock tick:
// the request's 800 ms on the 52nd (812.5 ms), the recovery's 800 ms from
// there on the 104th (1625 ms), a recovery bounded by 200 ms on the 65th
// (1015.625 ms).
struct BoundedRecoveryCase {
    const char *name;
    LONGLONG deviceTimeout;
    // Chooses how the result is delivered: through a wait block passed as the context, or through
    // a callback.
    bool waitBlock;
    Duration expected;
};

class BoundedRecoveryTest : public UsbRequestEngineTest, public ::testing::WithParamInterface<BoundedRecoveryCase> {};

TEST_P(BoundedRecoveryTest, UnansweredRecoveryStillDeliversTheTimeOut)
{
    context()->UrbTimeout = GetParam().deviceTimeout;
    // Both the request and its recovery go unanswered, so two waits run one after the other and
    // each needs its own limit.
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), UsbFault::neverCompletes());
    device_->failControl(ControlMatch::request(0x02, USB_REQUEST_CLEAR_FEATURE), UsbFault::neverCompletes());
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    UsbRequestWait wait;
    InitializeUsbRequestWait(&wait, fdo_);
    Duration start = machine().now();
    if (GetParam().waitBlock) {
        // With a null callback the context is taken as a wait block. The routine then returns at
        // once and the caller waits later.
        EXPECT_EQ(TQUSB_CallUSBD_UnStall_Async_Timed(fdo_, &urb, nullptr, &wait), STATUS_PENDING);
        // The test runs the machine itself until the event is set, with a limit of ten seconds, so
        // a recovery without a bound fails here instead of blocking the wait below.
        machine().runUntil([&] { return KeReadStateEvent(&wait.Event) != 0; }, std::chrono::seconds(10));
        ASSERT_NE(KeReadStateEvent(&wait.Event), 0);
        // The event is already set, so this returns without waiting and gives the stored result.
        log.status = WaitForUsbRequest(&wait, "test");
        log.at = machine().now();
    } else {
        EXPECT_EQ(TQUSB_CallUSBD_UnStall_Async_Timed(fdo_, &urb, RecordCallback, &log), STATUS_PENDING);
        machine().runUntil([&] { return log.calls > 0; }, std::chrono::seconds(10));
        ASSERT_EQ(log.calls, 1);
        EXPECT_EQ(log.flag, 0);
    }
    EXPECT_EQ(log.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(log.at - start, GetParam().expected);
    // The recovery was tried once and not repeated after it timed out.
    EXPECT_EQ(clearFeatures().size(), 1u);
    expectNothingLeft();
}

// Without a device time-out both waits take 52 ticks, 104 together. With 200 ms the recovery takes
// 13 ticks, and 52 + 13 gives 65.
INSTANTIATE_TEST_SUITE_P(
    Engine, BoundedRecoveryTest,
    ::testing::Values(BoundedRecoveryCase{"callback_without_device_timeout", 0, false, 104 * kTick},
                      BoundedRecoveryCase{"wait_block_without_device_timeout", 0, true, 104 * kTick},
                      BoundedRecoveryCase{"device_timeout_bounds_the_recovery", 2000000, false, 65 * kTick}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbRequestEngineTest, AsyncWithWaitBlockReturnsAtOnce)
{
    // With this latency the answer cannot be there when the routine returns, so the check for an
    // unset event below has a firm basis.
    hostController().setLatency(std::chrono::milliseconds(5));
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), UsbFault::stall());
    URB urb;
    buildVendor(&urb);
    UsbRequestWait wait;
    InitializeUsbRequestWait(&wait, fdo_);
    EXPECT_EQ(TQUSB_CallUSBD_UnStall_Async(fdo_, &urb, &wait), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&wait.Event), 0);
    // Waits through the request and its recovery, then gives the status of the request.
    EXPECT_EQ(WaitForUsbRequest(&wait, "test"), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(clearFeatures().size(), 1u);
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, SubmissionAtDispatchGoesThroughTheCriticalWorkQueue)
{
    device_->onControl(ControlMatch::request(kVendorOut, kRequest),
                       [](const usb::UsbSetupPacket &, std::span<const uint8_t>) { return usb::UsbDeviceReply::ok(); });
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    KIRQL old;
    // At DISPATCH_LEVEL the request cannot be sent directly. It is put on a work queue, and
    // nothing may reach the bus or the callback before the level drops.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = SubmitUrbAsync(fdo_, &urb, RecordCallback, &log, 0);
    EXPECT_EQ(log.calls, 0);
    EXPECT_TRUE(hostController().transferLog().empty());
    // The worker's I/O reference is taken at once.
    EXPECT_EQ(context()->InFlightCount, baselineRefs_ + 1);
    // From here on the worker can run, so what had to hold before it was checked above.
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_PENDING);
    machine().runUntilIdle();
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_SUCCESS);
    // The same flag as for a direct submission: the callback cannot tell that the request was
    // deferred.
    EXPECT_EQ(log.flag, 1);
    EXPECT_EQ(wireRequests(kRequest), 1u);
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, DeferredSubmissionFailureReleasesEverything)
{
    URB urb;
    buildVendor(&urb);
    CallbackLog log;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // STATUS_PENDING has been returned before the outcome is known, so a later refusal can reach
    // the caller through the callback alone.
    EXPECT_EQ(SubmitUrbAsync(fdo_, &urb, RecordCallback, &log, 0), STATUS_PENDING);
    context()->UsbRequestsRefused = 1; // refused by the time the worker runs
    KeLowerIrql(old);
    machine().runUntilIdle();
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.status, STATUS_DEVICE_BUSY);
    // The worker's submission failed before sending, which gives flag 0 just as a direct refusal
    // does.
    EXPECT_EQ(log.flag, 0);
    context()->UsbRequestsRefused = 0;
    expectNothingLeft();
}

// Above PASSIVE_LEVEL the synchronous routines cannot wait; they refuse
// before sending, so no completion can write into a wait block that is gone.
struct AbovePassiveCase {
    const char *name;
    // Wraps routines with different parameters in one form, so that the test body can treat them
    // alike.
    std::function<NTSTATUS(PDEVICE_OBJECT, PURB)> call;
};

class AbovePassiveTest : public UsbRequestEngineTest, public ::testing::WithParamInterface<AbovePassiveCase> {};

TEST_P(AbovePassiveTest, RefusedBeforeSending)
{
    URB urb;
    buildVendor(&urb);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = GetParam().call(fdo_, &urb);
    // The level is lowered before the checks, so a failed check does not leave the machine at
    // DISPATCH_LEVEL.
    KeLowerIrql(old);
    // The same value that WaitAtPassiveLevel gives for a wait that is not permitted at this level.
    EXPECT_EQ(status, (NTSTATUS)0xC0000025);
    // A request that had been put on the work queue instead of refused would reach the bus within
    // this second.
    machine().advanceTime(std::chrono::seconds(1));
    EXPECT_TRUE(hostController().transferLog().empty());
    expectNothingLeft();
}

// The two asynchronous routines are called with neither a callback nor a wait block. In that form
// they wait themselves, so they fall under the same rule as the synchronous ones.
INSTANTIATE_TEST_SUITE_P(
    Engine, AbovePassiveTest,
    ::testing::Values(
        AbovePassiveCase{"call_usbd", [](PDEVICE_OBJECT d, PURB u) { return TQUSB_CallUSBD(d, u); }},
        AbovePassiveCase{"unstall", [](PDEVICE_OBJECT d, PURB u) { return TQUSB_CallUSBD_UnStall(d, u); }},
        AbovePassiveCase{"unstall_async_own_wait",
                         [](PDEVICE_OBJECT d, PURB u) { return TQUSB_CallUSBD_UnStall_Async(d, u, nullptr); }},
        AbovePassiveCase{
            "timed_own_wait",
            [](PDEVICE_OBJECT d, PURB u) { return TQUSB_CallUSBD_UnStall_Async_Timed(d, u, nullptr, nullptr); }},
        AbovePassiveCase{"port_status",
                         [](PDEVICE_OBJECT d, PURB) {
                             ULONG port = 0;
                             return TQUSB_GetPortStatus(d, &port);
                         }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbRequestEngineTest, PortStatusReportsTheConnection)
{
    ULONG port = 0;
    EXPECT_EQ(TQUSB_GetPortStatus(fdo_, &port), STATUS_SUCCESS);
    // Only the connection bit is compared, because a connected port may report other bits as well.
    EXPECT_EQ(port & USBD_PORT_CONNECTED, ULONG(USBD_PORT_CONNECTED));
    hostController().disconnect(port_);
    // Filled with ones so that the 0 below must have been written by the call. The query still
    // succeeds after the unplugging: a missing device is an answer here and not an error.
    port = 0xFF;
    EXPECT_EQ(TQUSB_GetPortStatus(fdo_, &port), STATUS_SUCCESS);
    EXPECT_EQ(port, 0u);
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, ClearHaltAndResetPipeWithAPipe)
{
    USBD_PIPE_INFORMATION in = selectConfiguration();
    // Removes the transfers of selecting the configuration, so that the log holds the two steps
    // under test.
    hostController().clearTransferLog();
    EXPECT_EQ(ClearHaltAndResetPipe(fdo_, &in), STATUS_SUCCESS);
    auto log = hostController().transferLog();
    // The device's halt is cleared first and the host's side of the pipe second. Both sides have
    // to start afresh before the pipe can be used again.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].urbFunction, URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT);
    // The index is the address of the bulk IN endpoint, taken from the pipe information passed in.
    EXPECT_EQ(log[0].setup.wIndex, 0x81);
    EXPECT_EQ(log[1].urbFunction, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);

    // A failed CLEAR_FEATURE sends no reset.
    hostController().clearTransferLog();
    device_->failControl(ControlMatch::request(0x02, USB_REQUEST_CLEAR_FEATURE), UsbFault::stall());
    EXPECT_EQ(ClearHaltAndResetPipe(fdo_, &in), STATUS_UNSUCCESSFUL);
    // The single entry is the failed CLEAR_FEATURE itself. Its failure is also what the caller
    // gets.
    EXPECT_EQ(hostController().transferLog().size(), 1u);
    expectNothingLeft();
}

TEST_F(UsbRequestEngineTest, WaitAtPassiveLevelPollsAtDispatch)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero{};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // A zero time-out is a poll and does not block, so it is permitted at DISPATCH_LEVEL.
    EXPECT_EQ(WaitAtPassiveLevel(&event, &zero, "test"), STATUS_TIMEOUT);
    // A null time-out means waiting without end, and the 10 ms below would block as well. Both are
    // refused at this level.
    EXPECT_EQ(WaitAtPassiveLevel(&event, nullptr, "test"), (NTSTATUS)0xC0000025);
    LARGE_INTEGER tenMs = relativeTime(std::chrono::milliseconds(10));
    EXPECT_EQ(WaitAtPassiveLevel(&event, &tenMs, "test"), (NTSTATUS)0xC0000025);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    // The poll tells the two states apart: STATUS_TIMEOUT before the event was set and success
    // now.
    EXPECT_EQ(WaitAtPassiveLevel(&event, &zero, "test"), STATUS_SUCCESS);
    KeLowerIrql(old);
    // A notification event stays set until it is cleared. Without this the wait below would end at
    // once.
    KeClearEvent(&event);
    Duration start = machine().now();
    EXPECT_EQ(WaitAtPassiveLevel(&event, &tenMs, "test"), STATUS_TIMEOUT);
    EXPECT_EQ(machine().now() - start, kTick) << "10 ms ends on the next tick";
}

// Stores the level it runs at. The return value is arbitrary but not zero, so the test can see
// that it is passed through.
UCHAR RecordIrql(PVOID argument)
{
    *static_cast<KIRQL *>(argument) = KeGetCurrentIrql();
    return 0x5A;
}

TEST_F(UsbRequestEngineTest, CallUnderSpinLockRunsAtDispatch)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL seen = PASSIVE_LEVEL;
    EXPECT_EQ(CallUnderSpinLock(&lock, RecordIrql, &seen), 0x5A);
    EXPECT_EQ(seen, DISPATCH_LEVEL);
    // The old level is restored and the lock word is back at 0, so the lock was released on the
    // way out.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

// A cancel routine gets no context pointer, so its calls are counted in a global that the test
// resets.
int g_cancelCalls = 0;
VOID TestCancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    ++g_cancelCalls;
    // A cancel routine is entered with the cancel spin lock held and must release it, using the
    // level stored in the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

TEST_F(UsbRequestEngineTest, CancelIrpLockedCallsTheCancelRoutine)
{
    g_cancelCalls = 0;
    PIRP irp = IoAllocateIrp(1, FALSE);
    // The IRP needs a current location with a device object, since that object is handed to the
    // cancel routine.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = fdo_;
    IoSetCancelRoutine(irp, TestCancelRoutine);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The routine releases the cancel lock, yet the test acquires it once and still uses and
    // releases it afterwards. CancelIrpLocked must therefore return with the lock held, and it
    // takes the level by address so that it can store the new one.
    EXPECT_TRUE(CancelIrpLocked(irp, &irql));
    EXPECT_EQ(g_cancelCalls, 1);
    EXPECT_TRUE(irp->Cancel);
    // No cancel routine left: FALSE, the lock still held.
    EXPECT_FALSE(CancelIrpLocked(irp, &irql));
    // The first call removed the routine from the IRP, so a second cancellation cannot run it
    // again.
    EXPECT_EQ(g_cancelCalls, 1);
    IoReleaseCancelSpinLock(irql);
    IoFreeIrp(irp);
}

// A completion routine's calls, the status it saw and what it returns (by
// default it keeps the IRP for its owner to free).
struct ForwardLog {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    NTSTATUS returns = STATUS_MORE_PROCESSING_REQUIRED;
};

NTSTATUS ForwardCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *log = static_cast<ForwardLog *>(context);
    ++log->calls;
    log->status = irp->IoStatus.Status;
    // STATUS_MORE_PROCESSING_REQUIRED stops the completion at this point and leaves the IRP with
    // the test. Other values let it continue to the location above.
    return log->returns;
}

TEST_F(UsbRequestEngineTest, ForwardIrpWorkerSendsOrRefuses)
{
    URB urb;
    buildVendor(&urb);
    auto forward = [&](ForwardLog &log) {
        // One location more than the lower stack needs, so that the sending driver has one for
        // itself.
        PIRP irp = IoAllocateIrp(context()->LowerDeviceObject->StackSize + 1, FALSE);
        // Makes the extra location current. The next one then belongs to the lower driver and is
        // prepared with the URB and the completion routine.
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &urb;
        IoSetCompletionRoutine(irp, ForwardCompletion, &log, TRUE, TRUE, TRUE);
        runForwardIrpWorker(irp);
        // The completion routine kept the IRP, so it still exists and the caller has to free it.
        return irp;
    };
    // Not started: refused with STATUS_DEVICE_BUSY through the completion routine.
    ASSERT_TRUE(context()->NotStarted);
    ForwardLog refused;
    PIRP irp = forward(refused);
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.status, STATUS_DEVICE_BUSY);
    EXPECT_TRUE(hostController().transferLog().empty());
    IoFreeIrp(irp);

    // The same request is sent again with just this flag changed, which ties the refusal to it.
    context()->NotStarted = 0;
    ForwardLog sent;
    irp = forward(sent);
    EXPECT_EQ(sent.calls, 1);
    EXPECT_EQ(sent.status, STATUS_UNSUCCESSFUL); // the stall of the unhandled vendor request
    EXPECT_EQ(wireRequests(kRequest), 1u);
    IoFreeIrp(irp);
    // Puts back the state that the device had when the test began.
    context()->NotStarted = 1;
    expectNothingLeft();
}

// ForwardIrpWorker on a device that is not started: the IRP is refused with
// STATUS_DEVICE_BUSY through the prepared location's completion routine, and
// then goes back to whoever sent it, unless the routine kept it or the
// forwarding driver allocated it for itself.
struct RefusedForwardCase {
    const char *name;
    bool receivedAtTop;      // the driver has a location of its own (the top one)
    bool routineOnError;     // the prepared routine is invoked on error
    NTSTATUS routineReturns; // what the prepared routine returns
    // Calls of the routine in the prepared location. The sender's routine is counted apart.
    int expectedRoutineCalls;
    bool expectSenderCompletion;
};

class RefusedForwardTest : public UsbRequestEngineTest, public ::testing::WithParamInterface<RefusedForwardCase> {};

TEST_P(RefusedForwardTest, CompletesTheIrpUnlessItWasKeptOrIsTheDriversOwn)
{
    const RefusedForwardCase &c = GetParam();
    ASSERT_TRUE(context()->NotStarted);
    CCHAR lowerStack = context()->LowerDeviceObject->StackSize;
    // Without the extra location the first one is already the lower driver's, which marks an IRP
    // that the forwarding driver allocated for itself.
    PIRP irp = IoAllocateIrp(c.receivedAtTop ? lowerStack + 1 : lowerStack, FALSE);
    ForwardLog sender; // keeps the IRP: the test frees it
    if (c.receivedAtTop) {
        // The sender's routine sits in the top location, the one the
        // forwarding driver receives the IRP in.
        IoSetCompletionRoutine(irp, ForwardCompletion, &sender, TRUE, TRUE, TRUE);
        // IoSetCompletionRoutine writes into the next location, so the sender's routine had to be
        // set before this step. Afterwards that location is the current one, as if the driver had
        // received the IRP.
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = fdo_;
        IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    ForwardLog prepared;
    prepared.returns = c.routineReturns;
    // STATUS_DEVICE_BUSY is an error, so the second of the three switches decides whether this
    // routine is called for the refusal.
    IoSetCompletionRoutine(irp, ForwardCompletion, &prepared, TRUE, c.routineOnError, TRUE);

    runForwardIrpWorker(irp);

    // The IRP can still be read in each case: a routine kept it, or it was not completed at all.
    // The test frees it at the end.
    EXPECT_EQ(irp->IoStatus.Status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(irp->IoStatus.Information, 0u);
    EXPECT_EQ(prepared.calls, c.expectedRoutineCalls);
    if (c.expectedRoutineCalls > 0) {
        EXPECT_EQ(prepared.status, STATUS_DEVICE_BUSY);
    }
    EXPECT_EQ(sender.calls, c.expectSenderCompletion ? 1 : 0);
    if (c.expectSenderCompletion) {
        EXPECT_EQ(sender.status, STATUS_DEVICE_BUSY);
    }
    // The refusal took place above the bus, so nothing was sent.
    EXPECT_TRUE(hostController().transferLog().empty());
    IoFreeIrp(irp);
    expectNothingLeft();
}

// In the first case the prepared routine returns success and completion goes on to the sender. In
// the second it is skipped for an error, but the sender still hears of it. In the third it keeps
// the IRP, so the sender must not be called. In the last there is no location above, so nobody is
// left to complete it to.
INSTANTIATE_TEST_SUITE_P(
    NotStarted, RefusedForwardTest,
    ::testing::Values(
        RefusedForwardCase{"received_at_top_completes", true, true, STATUS_SUCCESS, 1, true},
        RefusedForwardCase{"received_at_top_without_error_routine_completes", true, false, STATUS_SUCCESS, 0, true},
        RefusedForwardCase{"routine_keeps_the_irp", true, true, STATUS_MORE_PROCESSING_REQUIRED, 1, false},
        RefusedForwardCase{"drivers_own_irp_is_not_completed", false, true, STATUS_SUCCESS, 1, false}),
    [](const ::testing::TestParamInfo<RefusedForwardCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test

namespace tq58::test {
namespace {

// The same requests under seeded interleavings on one, two and four
// processors: each seed gives one reproducible order of the worker threads
// and the test thread.
class SeededEngineTest : public UsbRequestEngineTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(SeededEngineTest, DeferredStalledAndTimedOutRequestsEachDeliverOnce)
{
    device_->failControl(ControlMatch::request(kVendorOut, kRequest), UsbFault::stall());
    // Three outcomes run side by side: the default request stalls, 0x23 is not answered, and 0x24
    // has no script, so the device stalls it too.
    device_->failControl(ControlMatch::request(kVendorOut, 0x23), UsbFault::neverCompletes());
    URB stalled, lost, deferred;
    buildVendor(&stalled);
    buildVendor(&lost, 0x23);
    buildVendor(&deferred, 0x24);
    CallbackLog stalledLog, lostLog, deferredLog;
    // The order of the threads decides what this returns, so only a refusal of the arguments is
    // ruled out.
    EXPECT_NE(TQUSB_CallUSBD_UnStall_Async_Timed(fdo_, &stalled, RecordCallback, &stalledLog),
              STATUS_INVALID_PARAMETER);
    // The time-out is 100 ms, well inside the five seconds allowed below.
    EXPECT_EQ(SubmitUrbAsync(fdo_, &lost, RecordCallback, &lostLog, 1000000), STATUS_PENDING);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(SubmitUrbAsync(fdo_, &deferred, RecordCallback, &deferredLog, 0), STATUS_PENDING);
    KeLowerIrql(old);
    machine().runUntil([&] { return stalledLog.calls && lostLog.calls && deferredLog.calls; }, std::chrono::seconds(5));
    // Runs on well past all the time-outs, so that a second delivery to one of the logs would be
    // counted.
    machine().advanceTime(std::chrono::seconds(2));
    EXPECT_EQ(stalledLog.calls, 1);
    EXPECT_EQ(stalledLog.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lostLog.calls, 1);
    EXPECT_EQ(lostLog.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(deferredLog.calls, 1);
    EXPECT_EQ(deferredLog.status, STATUS_UNSUCCESSFUL);
    // The deferred request stalled as well, but it went through SubmitUrbAsync, which reports a
    // stall without clearing it.
    EXPECT_EQ(clearFeatures().size(), 1u); // only the tracked request recovers
    expectNothingLeft();
}

// Each processor count is combined with each of the five seeds. A failing pair can be run again
// with the same order of threads.
INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, SeededEngineTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(0u, 1u, 7u, 42u, 1234u)));

} // namespace
} // namespace tq58::test
