// The notification engine over a scripted function's interrupt endpoint:
// reassembly of notifications from their packets, what it refuses from the
// device, dispatch to the handler slots, the waiters and their time-out, and
// the use-counted start and stop.
#include "cdc_engine_fixture.h"

namespace tq58::test {
namespace {

using namespace std::chrono_literals;

// What the two callbacks below record. The starting values are ones that no finished run in these
// tests leaves: STATUS_PENDING for both results and 0xFF for timedOut, so an uncalled callback
// shows up. A request keeps a pointer to its log, so the log must outlive it.
struct WaiterLog {
    int completions = 0;
    NTSTATUS waiterStatus = STATUS_PENDING;
    ULONGLONG bytes = 0;
    int finals = 0;
    NTSTATUS result = STATUS_PENDING;
    UCHAR timedOut = 0xFF;
};

// The waiter is embedded in a ModeRequest, so the request, and through it the log, is found from
// the waiter's address. Status and Bytes are copied before the release: the waiter lives inside
// the request, and the release may drop the last reference to it.
VOID TestWaiterDone(CdcClassObject *, NotificationWaiter *waiter)
{
    ModeRequest *request = CONTAINING_RECORD(waiter, ModeRequest, Waiter);
    auto *log = static_cast<WaiterLog *>(request->CallbackContext);
    ++log->completions;
    log->waiterStatus = waiter->Status;
    log->bytes = waiter->Bytes;
    ReleaseModeRequest(request, 1);
}

// Runs when the request itself is finished, which can be later than the waiter's completion
// because the time-out timer holds a reference too. Tests compare finals with 1 to show that each
// reference was given back once.
VOID TestFinal(CdcClassObject *, PVOID context, NTSTATUS result, UCHAR timedOut, ULONG)
{
    auto *log = static_cast<WaiterLog *>(context);
    ++log->finals;
    log->result = result;
    log->timedOut = timedOut;
}

class NotificationEngineTest : public CdcEngineTest {
protected:
    // A waiter owned by a request of its own, as the operational-mode
    // requests own theirs; the request holds one reference, the waiter's.
    ModeRequest *waiterFor(uint8_t kind, uint8_t code, WaiterLog &log, PUCHAR buffer = nullptr, ULONG length = 0)
    {
        auto *request =
            static_cast<ModeRequest *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ModeRequest), SERIAL_POOL_TAG));
        // Pool memory comes with arbitrary contents. Clearing it leaves the fields not set below
        // at zero.
        std::memset(request, 0, sizeof(ModeRequest));
        request->ReferenceCount = 1;
        request->Waiter.Kind = kind;
        request->Waiter.Code = code;
        request->Waiter.Completion = TestWaiterDone;
        // Points at the count of the request around the waiter, so that whoever holds on to the
        // waiter keeps the whole request.
        request->Waiter.ReferenceCounter = &request->ReferenceCount;
        request->Waiter.Buffer = buffer;
        request->Waiter.BufferLength = length;
        request->FinalCallback = TestFinal;
        request->CallbackContext = &log;
        request->Object = object();
        return request;
    }

    // Reduces the recorded calls to their slot numbers in order of arrival, so one comparison
    // checks which handlers ran, how often and in what sequence.
    std::vector<int> slotsCalled() const
    {
        std::vector<int> slots;
        for (auto &call : g_handlerCalls)
            slots.push_back(call.slot);
        return slots;
    }
};

// The message is 8 header bytes and 2 data bytes, 10 in all, so it fits one 16-byte packet. The
// data bytes 0B 00 are read low byte first and give 0x000B; wValue is 0 here, so the value cannot
// have come from the header.
TEST_F(NotificationEngineTest, SerialStateInOnePacketReachesItsSlotWithTheDataWord)
{
    plugFunction(16);
    startProcessing();
    push(serialState(0x000B));
    ASSERT_EQ(g_handlerCalls.size(), 1u);
    EXPECT_EQ(g_handlerCalls[0].slot, 5);
    EXPECT_EQ(g_handlerCalls[0].target, fdo_);
    EXPECT_EQ(g_handlerCalls[0].value, 0x000B);
}

// On an 8-byte pipe the header fills the first packet and the state word comes alone in the
// second. Two messages must give two calls: a dispatch per packet would give more, and a lost
// boundary would mix the words.
TEST_F(NotificationEngineTest, SerialStateSplitOverTwoPacketsIsDispatchedOnce)
{
    plugFunction(8);
    startProcessing();
    push(serialState(0x0003));
    push(serialState(0x0000));
    ASSERT_EQ(g_handlerCalls.size(), 2u);
    EXPECT_EQ(g_handlerCalls[0].value, 0x0003);
    EXPECT_EQ(g_handlerCalls[1].value, 0x0000);
}

TEST_F(NotificationEngineTest, NotificationOverTwoFullPacketsAndAShortOneIsDispatchedAfterTheShortOne)
{
    plugFunction(8);
    startProcessing();
    std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // 8 header bytes and 12 data bytes make 20, cut below into packets of 8, 8 and 4.
    auto message = notification(0xA1, 0x28, 0, 2, data);
    // The packets one by one: nothing is dispatched before the last.
    push(std::vector<uint8_t>(message.begin(), message.begin() + 8));
    EXPECT_TRUE(g_handlerCalls.empty());
    push(std::vector<uint8_t>(message.begin() + 8, message.begin() + 16));
    EXPECT_TRUE(g_handlerCalls.empty());
    push(std::vector<uint8_t>(message.begin() + 16, message.end()));
    ASSERT_EQ(g_handlerCalls.size(), 1u);
    EXPECT_EQ(g_handlerCalls[0].slot, 6);
    EXPECT_EQ(g_handlerCalls[0].index, 2);
    EXPECT_EQ(g_handlerCalls[0].data, data);
}

// What the device sends that is never dispatched; a good notification after
// it still is, with nothing of the bad one in it.
struct RefusedCase {
    // Also becomes the suffix of the test's name, so it must be unique and hold just letters,
    // digits or underscores.
    const char *name;
    uint16_t packetSize;
    // Pushed one at a time, each no longer than packetSize. An empty vector stands for a
    // zero-length packet.
    std::vector<std::vector<uint8_t>> packets;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of a dump
// of the structure's bytes.
void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

std::vector<uint8_t> bytes(size_t count, uint8_t fill)
{
    return std::vector<uint8_t>(count, fill);
}

// Cuts a message after its first count bytes while its header still states the full wLength. The
// message is taken by value, so the caller's copy stays whole. A count above the size would pad
// with zeros.
std::vector<uint8_t> head(std::vector<uint8_t> message, size_t count)
{
    message.resize(count);
    return message;
}

// The sizes decide each case. LongerThanTheBuffer announces 121 data bytes, 129 with the header,
// and sends 64, 64 and 1. FirstPacketLongerThanItsHeaderSays announces 4, so 12 bytes are
// expected, but a full packet of 16 comes. EndedShortOfItsLength announces 20 bytes in all and
// stops after 8 and 2. EndedShortInItsFirstPacket announces 11 and sends 8, which is short on a
// 16-byte pipe.
const RefusedCase kRefusedCases[] = {
    {"SevenBytesWhileIdle", 8, {bytes(7, 0xA1)}},
    {"LongerThanTheBuffer",
     64,
     {head(notification(0xA1, 0x28, 0, 0, bytes(121, 0x55)), 64), std::vector<uint8_t>(64, 0x55), bytes(1, 0x55)}},
    {"RecipientNotTheInterface", 16, {notification(0xA2, 0x20, 0, 0, {0x01, 0x00})}},
    {"HostToDevice", 16, {notification(0x21, 0x20, 0, 0, {0x01, 0x00})}},
    // A first packet with more than wLength + 8 bytes waits for more; the
    // next packet overruns the expected length and both go.
    {"FirstPacketLongerThanItsHeaderSays",
     16,
     {notification(0xA1, 0x28, 0, 0, bytes(8, 0x66), 4), notification(0xA1, 0x28, 0, 0, {0x77})}},
    // The device ends the notification (short packet) before its wLength
    // bytes came: it is dropped, not dispatched with stale bytes.
    {"EndedShortOfItsLength", 8, {head(notification(0xA1, 0x28, 0, 0, bytes(12, 0x44)), 8), bytes(2, 0x44)}},
    {"EndedByAnEmptyPacket", 8, {head(notification(0xA1, 0x28, 0, 0, bytes(12, 0x44)), 8), {}}},
    // Its first packet is already short: the next notification is not its
    // missing data.
    {"EndedShortInItsFirstPacket", 16, {head(notification(0xA1, 0x28, 0, 0, bytes(3, 0x44)), 8)}},
    {"SerialStateWithoutItsWord", 16, {notification(0xA1, 0x20, 0, 0, {0x01}, 1)}},
    {"SerialStateWithNoData", 16, {notification(0xA1, 0x20, 0, 0, {})}},
};

class RefusedNotificationTest : public NotificationEngineTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedNotificationTest, IsNeverDispatchedAndTheNextOneIsWhole)
{
    const RefusedCase &c = GetParam();
    // On the 8-byte pipe an earlier notification leaves its bytes in the
    // buffer, where a truncated one would pick them up.
    plugFunction(c.packetSize);
    startProcessing();
    if (c.packetSize == 8) {
        // 20 bytes in packets of 8, 8 and 4. Its 0x99 fill differs from the bytes of the cases,
        // and its call is cleared so that the check below sees just the refused packets.
        push(notification(0xA1, 0x28, 0, 0, bytes(12, 0x99)));
        ASSERT_EQ(g_handlerCalls.size(), 1u);
        g_handlerCalls.clear();
    }
    for (auto &packet : c.packets)
        push(packet);
    // The streamed operand is evaluated only when the expectation fails, that is when there is a
    // call to index.
    EXPECT_TRUE(g_handlerCalls.empty()) << g_handlerCalls[0].slot;

    std::vector<uint8_t> data{0x10, 0x20, 0x30};
    // Code 0x29 belongs to slot 7, while the refused messages use other codes, so a call for one
    // of those could not pass for this one.
    push(notification(0xA1, 0x29, 0x1234, 1, data));
    ASSERT_EQ(g_handlerCalls.size(), 1u);
    EXPECT_EQ(g_handlerCalls[0].slot, 7);
    EXPECT_EQ(g_handlerCalls[0].data, data);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedNotificationTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A driver below that reports more bytes than an interrupt packet holds is
// believed no further than the buffer it was given.
TEST_F(NotificationEngineTest, LengthOverstatedBelowIsTakenNoFurtherThanThePacket)
{
    // Comes before plugFunction, which plugs in and starts the device.
    useLowerFilter();
    plugFunction(8);
    startProcessing();
    overstateInTransfers(120);
    push(notification(0xA1, 0x09, 0, 4, {}));
    // The second message shows that the surplus reported for the first was not carried over: its
    // own index, 5, must arrive intact.
    push(notification(0xA1, 0x09, 0, 5, {}));
    ASSERT_EQ(slotsCalled(), (std::vector<int>{4, 4}));
    EXPECT_EQ(g_handlerCalls[1].index, 5);
}

TEST_F(NotificationEngineTest, ObjectFormTakesPrecedenceAndChangeNotificationsReachBothForms)
{
    plugFunction(16);
    // Set after plugFunction, which overwrites handlers_ with the device-form table. The class
    // object points at handlers_ itself, so these changes reach the engine without another
    // assignment.
    handlers_.ObjectSerialState = ValueHandler<13>;
    handlers_.ObjectRingDetect = IndexHandler<12>;
    handlers_.ObjectCallStateChange = DataHandler<14>;
    startProcessing();
    push(serialState(0x0001));
    push(notification(0xA1, 0x09, 0, 4, {}));
    push(notification(0xA1, 0x28, 0, 0, {0xAB}));
    push(notification(0xA1, 0x00, 1, 2, {}));
    push(notification(0xA1, 0x01, 0, 2, {}));
    push(notification(0xA1, 0x08, 1, 2, {}));
    push(notification(0xA1, 0x2A, 0, 0, {1, 2, 3, 4}));
    // Serial state and ring detect call the object form alone (13 and 12, not 5 and 4), but the
    // call-state change calls 14 and then 6. The last four messages have device forms alone.
    EXPECT_EQ(slotsCalled(), (std::vector<int>{13, 12, 14, 6, 1, 2, 3, 8}));
    EXPECT_EQ(g_handlerCalls[0].target, object());
    EXPECT_EQ(g_handlerCalls[3].target, fdo_);
}

TEST_F(NotificationEngineTest, VendorModeReportIsKeptAndOtherCodesGoToTheLastSlot)
{
    plugFunction(16);
    startProcessing();
    push(notification(0xC1, 0x30, 0x0205, 0, {}));
    EXPECT_EQ(object()->VendorModeReported, 1);
    // The mode is the low byte of wValue: 0x0205 leaves 0x05.
    EXPECT_EQ(object()->VendorMode, 0x05);
    push(notification(0xC1, 0x31, 0, 0, {}));
    push(notification(0xC1, 0x32, 0, 0, {}));
    // Vendor codes 0x30, 0x31 and 0x32 are consumed by the engine even with no waiter registered;
    // the last slot does not see them.
    EXPECT_TRUE(g_handlerCalls.empty());
    push(notification(0xC1, 0x44, 0, 0, {9}));
    push(notification(0xA1, 0x2B, 0, 0, {}));
    push(notification(0x81, 0x00, 0, 0, {}));
    // The type counts as well as the code: 0x00 under 0xA1 is a network connection for slot 1, but
    // under 0x81 it lands in the last slot.
    EXPECT_EQ(slotsCalled(), (std::vector<int>{17, 17, 17}));
    EXPECT_EQ(g_handlerCalls[0].data, notification(0xC1, 0x44, 0, 0, {9}));
    EXPECT_EQ(g_handlerCalls[0].value, 0); // the flag starts at 0
}

TEST_F(NotificationEngineTest, WaiterForAVendorNotificationReceivesItWithItsHeader)
{
    plugFunction(8);
    startProcessing();
    WaiterLog log;
    UCHAR buffer[16] = {};
    ModeRequest *request = waiterFor(0xC1, 0x31, log, buffer, sizeof(buffer));
    ASSERT_EQ(RegisterNotificationWaiter(object(), &request->Waiter), STATUS_SUCCESS);
    EXPECT_EQ(log.completions, 0);
    auto confirmation = notification(0xC1, 0x31, 7, 0, {0xEE, 0xFF});
    push(confirmation);
    EXPECT_EQ(log.completions, 1);
    EXPECT_EQ(log.waiterStatus, STATUS_SUCCESS);
    // 8 header bytes and 2 data bytes, joined from two packets. The count covers the header, so a
    // waiter's buffer needs room for it.
    EXPECT_EQ(log.bytes, 10u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10), confirmation);
    EXPECT_EQ(log.finals, 1); // the timer gave its reference back
    EXPECT_EQ(log.result, STATUS_SUCCESS);
    // The time-out that would have come a second later changes nothing.
    machine().advanceTime(2s);
    EXPECT_EQ(log.completions, 1);
    EXPECT_EQ(log.finals, 1);
}

TEST_F(NotificationEngineTest, WaiterWithoutItsNotificationTimesOutAfterASecond)
{
    plugFunction(8);
    startProcessing();
    WaiterLog log;
    ModeRequest *request = waiterFor(0xC1, 0x31, log);
    // Taken before the registration, so the measured span cannot come out shorter than the timer's
    // own.
    Duration registered = machine().now();
    ASSERT_EQ(RegisterNotificationWaiter(object(), &request->Waiter), STATUS_SUCCESS);
    // A class notification of the same code is another slot.
    push(notification(0xA1, 0x31, 0, 0, {}));
    EXPECT_EQ(log.completions, 0);
    ASSERT_TRUE(machine().runUntil([&] { return log.finals == 1; }, 2s));
    EXPECT_GE(machine().now() - registered, 1s);
    EXPECT_EQ(log.completions, 1);
    // A time-out ends the waiter as cancelled. Only the final callback can tell it from another
    // cancel, by STATUS_IO_TIMEOUT and the timedOut flag.
    EXPECT_EQ(log.waiterStatus, STATUS_CANCELLED);
    EXPECT_EQ(log.result, STATUS_IO_TIMEOUT);
    EXPECT_EQ(log.timedOut, 1);
    EXPECT_EQ(object()->WaiterSlots[CDC_VENDOR_SLOT_BASE + 0x31], nullptr);
}

TEST_F(NotificationEngineTest, SecondWaiterForTheSameNotificationIsRefusedAtOnce)
{
    plugFunction(8);
    startProcessing();
    WaiterLog first, second;
    ModeRequest *a = waiterFor(0xC1, 0x31, first);
    ModeRequest *b = waiterFor(0xC1, 0x31, second);
    ASSERT_EQ(RegisterNotificationWaiter(object(), &a->Waiter), STATUS_SUCCESS);
    EXPECT_EQ(RegisterNotificationWaiter(object(), &b->Waiter), STATUS_DEVICE_BUSY);
    // A refused registration still runs the completion, which gives up the request's reference. A
    // caller that gets an error must therefore not complete or release the request again.
    EXPECT_EQ(second.completions, 1);
    EXPECT_EQ(second.waiterStatus, STATUS_DEVICE_BUSY);
    EXPECT_EQ(second.finals, 1);
    EXPECT_EQ(object()->WaiterSlots[CDC_VENDOR_SLOT_BASE + 0x31], &a->Waiter);
    // After this call the request may be gone, so the checks that follow look at the log and the
    // slot, not at the waiter.
    EXPECT_TRUE(CancelNotificationWaiter(&a->Waiter));
    EXPECT_EQ(first.waiterStatus, STATUS_CANCELLED);
    EXPECT_EQ(object()->WaiterSlots[CDC_VENDOR_SLOT_BASE + 0x31], nullptr);
}

TEST_F(NotificationEngineTest, OnlyTheLastStopEndsTheCycleAndCancelsTheWaiters)
{
    plugFunction(8);
    startProcessing();
    startProcessing();
    EXPECT_EQ(object()->UseCount, 2);
    WaiterLog log;
    ModeRequest *request = waiterFor(0xA1, 0x09, log);
    ASSERT_EQ(RegisterNotificationWaiter(object(), &request->Waiter), STATUS_SUCCESS);
    // Counted with the interrupt read outstanding. The first stop must leave the number as it is,
    // and the last must lower it by one.
    size_t transfers = hostController().pendingRequests(port_);
    EXPECT_EQ(TQCDC_StopNotificationProcessingExGen(object()), STATUS_SUCCESS);
    EXPECT_EQ(object()->UseCount, 1);
    EXPECT_EQ(hostController().pendingRequests(port_), transfers);
    EXPECT_EQ(log.completions, 0);

    EXPECT_EQ(TQCDC_StopNotificationProcessingExGen(object()), STATUS_SUCCESS);
    EXPECT_EQ(object()->UseCount, 0);
    EXPECT_EQ(hostController().pendingRequests(port_), transfers - 1);
    EXPECT_EQ(log.completions, 1);
    EXPECT_EQ(log.waiterStatus, STATUS_CANCELLED);
    EXPECT_EQ(log.finals, 1);
    // The last stop itself gives up the three buffers; they do not wait for the fixture's
    // teardown.
    EXPECT_EQ(object()->InterruptBuffer, nullptr);
    EXPECT_EQ(object()->ReassemblyBuffer, nullptr);
    EXPECT_EQ(object()->RequestBuffer, nullptr);
    // A stop with nothing started fails harmlessly.
    EXPECT_EQ(TQCDC_StopNotificationProcessingExGen(object()), STATUS_UNSUCCESSFUL);
    // The cancelled waiter's timer is gone with it.
    machine().advanceTime(2s);
    EXPECT_EQ(log.finals, 1);
}

TEST_F(NotificationEngineTest, StartWithoutAnInterruptPipeFailsAndLeavesTheCountAtZero)
{
    plugFunction(0);
    EXPECT_EQ(StartNotificationProcessing(object()), STATUS_NO_SUCH_DEVICE);
    // The failed start must take back its use, or the stop below would find something to end.
    EXPECT_EQ(object()->UseCount, 0);
    EXPECT_EQ(TQCDC_StopNotificationProcessingExGen(object()), STATUS_UNSUCCESSFUL);
}

TEST_F(NotificationEngineTest, StalledInterruptPipeIsResetAndNotificationsGoOn)
{
    plugFunction(8);
    startProcessing();
    device().failEndpoint(kInterruptIn, devices::UsbFault::stall());
    push(serialState(0x0001));
    // A stalled endpoint stays halted until it is reset, so a cleared halt shows that the engine
    // did the reset.
    EXPECT_FALSE(device().endpointHalted(kInterruptIn));
    push(serialState(0x0002));
    std::vector<USHORT> states;
    for (auto &call : g_handlerCalls)
        states.push_back(call.value);
    // The stall took the first one; the next comes through.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), 0x0002);
}

TEST_F(NotificationEngineTest, InterruptPipeThatKeepsStallingEndsTheCycleUntilTheNextStart)
{
    plugFunction(8);
    startProcessing();
    device().failEndpoint(kInterruptIn, devices::UsbFault::stall(-1));
    push(serialState(0x0001));
    machine().runUntilIdle();
    // The event is read without waiting, so a cycle that goes on fails the test instead of hanging
    // it.
    EXPECT_EQ(KeReadStateEvent(&object()->ProcessingEnded), 1);
    device().clearFaults();
    // The cycle ended by itself, but the start's use is still counted. This stop gives it back so
    // that the next start begins a new cycle.
    EXPECT_EQ(TQCDC_StopNotificationProcessingExGen(object()), STATUS_SUCCESS);
    startProcessing();
    push(serialState(0x0002));
    ASSERT_FALSE(g_handlerCalls.empty());
    EXPECT_EQ(g_handlerCalls.back().value, 0x0002);
}

TEST_F(NotificationEngineTest, RefusedUsbRequestsRefuseTheWaiterAndEndTheCycle)
{
    plugFunction(8);
    startProcessing();
    WaiterLog log;
    ModeRequest *request = waiterFor(0xC1, 0x31, log);
    // Set once the cycle runs, so one read is already out when requests begin to be refused.
    context()->UsbRequestsRefused = 1;
    EXPECT_EQ(RegisterNotificationWaiter(object(), &request->Waiter), STATUS_CANCELLED);
    EXPECT_EQ(log.completions, 1);
    EXPECT_EQ(log.waiterStatus, STATUS_CANCELLED);
    push(serialState(0x0001)); // the read that was out completes, no new one goes
    EXPECT_EQ(KeReadStateEvent(&object()->ProcessingEnded), 1);
    context()->UsbRequestsRefused = 0;
}

// The last stop while the device sends: the notification in flight, the
// stop's cancel and the waiter's completion meet on several processors.
class NotificationStopRaceTest : public NotificationEngineTest,
                                 public ::testing::WithParamInterface<ProcessorsAndSeed> {
protected:
    sim::MachineOptions machineOptions() override { return testMachineOptions(GetParam()); }
};

TEST_P(NotificationStopRaceTest, WaiterEndsOnceAndNothingIsLeftInFlight)
{
    plugFunction(8);
    startProcessing();
    WaiterLog log;
    // Waits for the very notification the device thread sends, so its arrival and the stop's
    // cancel compete to complete the same waiter.
    ModeRequest *request = waiterFor(0xA1, 0x20, log);
    ASSERT_EQ(RegisterNotificationWaiter(object(), &request->Waiter), STATUS_SUCCESS);
    size_t transfers = hostController().pendingRequests(port_);
    machine().spawnThread("device", [this] {
        for (uint16_t state = 0; state < 4; ++state) {
            device().pushIn(kInterruptIn, serialState(state));
            // Gives the scheduler a point between two packets at which the stop can cut in.
            machine().yield();
        }
    });
    EXPECT_EQ(TQCDC_StopNotificationProcessingExGen(object()), STATUS_SUCCESS);
    machine().runUntilIdle();
    EXPECT_EQ(log.completions, 1);
    EXPECT_EQ(log.finals, 1);
    // Either side may win, depending on the schedule. What is fixed is one completion and one
    // final callback.
    EXPECT_TRUE(log.waiterStatus == STATUS_SUCCESS || log.waiterStatus == STATUS_CANCELLED) << log.waiterStatus;
    EXPECT_EQ(object()->UseCount, 0);
    // Class notifications use their code as the index directly; vendor ones are offset by
    // CDC_VENDOR_SLOT_BASE.
    EXPECT_EQ(object()->WaiterSlots[0x20], nullptr);
    EXPECT_EQ(hostController().pendingRequests(port_), transfers - 1);
    machine().advanceTime(2s);
    EXPECT_EQ(log.finals, 1);
    // Started again, the engine reads on.
    g_handlerCalls.clear();
    startProcessing();
    push(serialState(0x0003));
    ASSERT_FALSE(g_handlerCalls.empty());
    EXPECT_EQ(g_handlerCalls.back().value, 0x0003);
}

// Two processor counts with six seeds each give 12 runs.
INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, NotificationStopRaceTest,
                         ::testing::Combine(::testing::Values(1u, 2u), ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u)));

} // namespace
} // namespace tq58::test
