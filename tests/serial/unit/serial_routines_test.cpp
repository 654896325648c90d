// The serial driver's routines on their own: the ring size the driver key
// gives, the "InitialLineControl" parser, and the queue routines' edge
// cases (a cancelled request refused at the queue, a completion with no
// current request).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "machine_fixture.h"
#include "serial_internal.h"

// The build constants a serial image defines; this executable is a build of
// its own.
const WCHAR SerialDeviceNameTemplate[] = L"\\Device\\serunit###";
const WCHAR SerialLinkNameTemplate[] = L"\\DosDevices\\serunit###";
const InterfaceBinding SerialInterfaceBindings[] = {
    {NULL, NULL, NULL, NULL, NULL, {NULL, NULL, NULL}},
};
// An array cannot be empty, so it holds one null that the list's count of 0 leaves out.
static const GUID *const NoClasses[] = {NULL};
static const PersonalityInterfaceList NoInterfaces = {0, NoClasses};
const DriverInfo SerialDriverInfo = {DRIVER_INFO_BEGIN_WORD, &NoInterfaces, DRIVER_INFO_END_WORD};

namespace tq58::test {
namespace {

struct RingCase {
    const char *name;
    OsVersionCode code;
    bool queueSizePresent;
    ULONG queueSize;
    ULONG bulkStream;
    ULONG streamObjects;
    ULONG expected;
};

// The default for version code 5 is 0xE000 and for codes 1 and 13 it is 0x4000; a queue size below
// 512 is ignored. With bulk streaming on, the size is multiplied by the number of stream objects,
// held between 2 and 31: 0 gives 2 * 0xE000 = 0x1C000, and 40 gives 4096 * 31. 0x10000000 * 31 is
// 0x1F0000000, which does not fit in 32 bits, so it must be bounded and not wrapped.
const RingCase kRingCases[] = {
    {"NtDefault", 5, false, 0, 0, 2, 0xE000},
    {"OtherDefault", 13, false, 0, 0, 2, 0x4000},
    {"LegacyDefault", 1, false, 0, 0, 2, 0x4000},
    {"BelowMinimumIgnored", 5, true, 511, 0, 2, 0xE000},
    {"MinimumUsed", 5, true, 512, 0, 2, 512},
    {"StreamObjectsZeroDouble", 5, false, 0, 1, 0, 0x1C000},
    {"StreamObjectsOneDouble", 5, false, 0, 1, 1, 0x1C000},
    {"StreamObjectsTwoDouble", 5, false, 0, 1, 2, 0x1C000},
    {"StreamObjectsAboveMaximum", 5, true, 4096, 1, 40, 4096 * 31},
    {"ProductBoundedNotWrapped", 5, true, 0x10000000, 1, 31, RECEIVE_RING_MAXIMUM_SIZE},
    {"HugeQueueSizeBounded", 5, true, 0xFFFFFFFF, 0, 2, RECEIVE_RING_MAXIMUM_SIZE},
};

class RingSizeTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(RingSizeTest, FinalSizeIsDecidedOnceAndBounded)
{
    const RingCase &c = GetParam();
    DeviceParameterRecord rows[PortParameterRowCount] = {};
    // The last field tells whether the value is present. In BelowMinimumIgnored the value is
    // present but still gives way to the default.
    rows[PortParamReceiveQueueSize] = {c.queueSize, 0, UCHAR(c.queueSizePresent)};
    rows[PortParamEnableRxBulkStream] = {c.bulkStream, 0, 1};
    rows[PortParamNRxBulkStreamObjects] = {c.streamObjects, 2, 1};
    // The block is passed as a plain array of rows, so this relies on its layout matching the
    // PortParam indexes.
    EXPECT_EQ(ComputeRingSize(reinterpret_cast<DeviceParameterBlock *>(rows), c.code), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingSizeTest, ::testing::ValuesIn(kRingCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct LineCase {
    const char *text;
    UCHAR wordLength;
    UCHAR parity;
    UCHAR stopBits;
    UCHAR dataMask;
};

// The three parts stand alone: "9N1" has a bad length, so 7 stays, yet N and 1 still apply, and
// "8X1" skips only the parity. Letters may be lower case, and "1.6" is no stop setting, so 2
// stays. The mask follows the length: 5 bits give 0x1F.
const LineCase kLineCases[] = {
    {"8N1", 8, NO_PARITY, STOP_BIT_1, 0xFF},   {"7E1.5", 7, EVEN_PARITY, STOP_BITS_1_5, 0x7F},
    {"9N1", 7, NO_PARITY, STOP_BIT_1, 0x7F},   {"8", 8, MARK_PARITY, STOP_BITS_2, 0xFF},
    {"5o2", 5, ODD_PARITY, STOP_BITS_2, 0x1F}, {"6S1.6", 6, SPACE_PARITY, STOP_BITS_2, 0x3F},
    {"", 7, MARK_PARITY, STOP_BITS_2, 0x7F},   {"8X1", 8, MARK_PARITY, STOP_BIT_1, 0xFF},
};

class InitialLineControlTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(InitialLineControlTest, EachPartThatDoesNotParseKeepsThePortsSetting)
{
    const LineCase &c = GetParam();
    PortContext port = {};
    // The port starts with 7 bits, mark parity and two stop bits; a row that expects one of these
    // for a part that is missing or wrong checks that the part was left alone.
    port.WordLength = 7;
    port.DataMask = 0x7F;
    port.Parity = MARK_PARITY;
    port.StopBits = STOP_BITS_2;
    // Widens the ASCII text to 16-bit units, which the cast below needs because the driver's
    // strings are made of such units.
    std::u16string text(c.text, c.text + std::strlen(c.text));
    ApplyInitialLineControl(&port, reinterpret_cast<PCWSTR>(text.c_str()));
    EXPECT_EQ(port.WordLength, c.wordLength);
    EXPECT_EQ(port.Parity, c.parity);
    EXPECT_EQ(port.StopBits, c.stopBits);
    EXPECT_EQ(port.DataMask, c.dataMask);
}

INSTANTIATE_TEST_SUITE_P(Cases, InitialLineControlTest, ::testing::ValuesIn(kLineCases));

// ---------------------------------------------------------------------------
// Queue routines on a port record of the test's own.

NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID Context)
{
    *static_cast<bool *>(Context) = true;
    // Stops the I/O manager from finishing the IRP, so the test can still read its status and must
    // free it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passed where the queue must not start a request; running it at all fails the test.
NTSTATUS NeverStarted(PortContext *)
{
    ADD_FAILURE() << "the start routine ran";
    return STATUS_SUCCESS;
}

class SerialQueueTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        InitializeListHead(&port_.WriteQueue.Irps);
        InitializeListHead(&port_.ReadQueue.Irps);
        KeInitializeSpinLock(&port_.Lock);
        KeInitializeSpinLock(&port_.SyncLock);
    }

    // A write IRP of Length bytes whose completion the test catches.
    PIRP writeIrp(ULONG length, bool *completed)
    {
        PIRP irp = IoAllocateIrp(1, FALSE);
        // The routine is stored in the next stack location, so it has to be set before that
        // location is made current. The three TRUE values make it run on success, error and
        // cancel.
        IoSetCompletionRoutine(irp, KeepIrp, completed, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_WRITE;
        stack->Parameters.Write.Length = length;
        return irp;
    }

    PortContext port_ = {};
};

TEST_F(SerialQueueTest, CancelledWriteRefusedAtTheQueueIsNotLeftCounted)
{
    bool firstDone = false;
    bool secondDone = false;
    PIRP first = writeIrp(10, &firstDone);
    PIRP second = writeIrp(7, &secondDone);
    // The first is the queue's current write: the second would be queued.
    port_.CurrentWrite = first;
    // Accounts for the 10 bytes of the current write, as if it had come through the queue.
    port_.CharactersQueued = 10;
    // Set before the call, so the queue finds the request already cancelled when it is about to
    // insert it.
    second->Cancel = TRUE;
    EXPECT_EQ(StartOrQueue(&port_, second, &port_.WriteQueue, &port_.CurrentWrite, NeverStarted), STATUS_CANCELLED);
    EXPECT_TRUE(secondDone);
    EXPECT_EQ(second->IoStatus.Status, STATUS_CANCELLED);
    // Still 10 and not 17: the 7 bytes of the refused write must not remain in the count.
    EXPECT_EQ(port_.CharactersQueued, 10u);
    EXPECT_TRUE(IsListEmpty(&port_.WriteQueue.Irps));
    IoFreeIrp(first);
    IoFreeIrp(second);
}

TEST_F(SerialQueueTest, CompletingWithNoCurrentRequestDoesNothing)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The routine is entered with the cancel spin lock held and gives it back itself, even when
    // there is no request to complete.
    TryToCompleteCurrent(&port_, NULL, irql, STATUS_SUCCESS, &port_.CurrentRead, &port_.ReadQueue, NULL, NULL,
                         NeverStarted, GetNextIrp, SERIAL_REF_ENGINE);
    // The cancel spin lock was released: it can be taken again.
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
    EXPECT_EQ(port_.CurrentRead, nullptr);
}

TEST_F(SerialQueueTest, CurrentRequestCompletesOnlyWhenItsLastReferenceGoes)
{
    bool done = false;
    PIRP irp = writeIrp(0, &done);
    // The IRP is a write, but these routines only see the current request of the queue they are
    // given. Two references are set on it next, one for the engine and one for the total timer.
    port_.CurrentRead = irp;
    *ReferenceWordOf(irp) = SERIAL_REF_ENGINE | SERIAL_REF_TOTAL_TIMER;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Gives up the engine's reference only; the timer's is left, so the request is neither
    // completed nor removed from the port.
    TryToCompleteCurrent(&port_, NULL, irql, STATUS_TIMEOUT, &port_.CurrentRead, &port_.ReadQueue, NULL, NULL, NULL,
                         NULL, SERIAL_REF_ENGINE);
    EXPECT_FALSE(done);
    EXPECT_EQ(port_.CurrentRead, irp);
    // The first call released the lock, so it must be taken again before the second.
    IoAcquireCancelSpinLock(&irql);
    TryToCompleteCurrent(&port_, NULL, irql, STATUS_TIMEOUT, &port_.CurrentRead, &port_.ReadQueue, NULL, NULL, NULL,
                         NULL, SERIAL_REF_TOTAL_TIMER);
    // The timer's reference was the last one, so this call completes the IRP with its status and
    // clears the current read.
    EXPECT_TRUE(done);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_TIMEOUT);
    EXPECT_EQ(port_.CurrentRead, nullptr);
    IoFreeIrp(irp);
}

} // namespace
} // namespace tq58::test
