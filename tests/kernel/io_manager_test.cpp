// The I/O manager for applications against a tiny echo driver: open by name,
// write and read with each buffering method, device I/O controls, pending
// requests that a test waits for or cancels, exclusive devices, and close.
#include <algorithm>
#include <cstring>
#include <string>

#include "io_test_support.h"
#include "kernel/io_manager.h"

namespace tq58::test {
namespace {

// Drives the simulated I/O manager from the application side against one echo device and checks
// both the request results and what the driver saw. The fixture points the driver's dispatch table
// at echoDispatch and builds an Echo record in the device extension, which driver code and tests
// both reach through a global pointer. The dispatch routine logs its calls, so tests can compare
// the order in which requests arrived. A read on an empty store stays parked until a write, a
// cancel or a cleanup claims it, and the cancel spin lock settles which of them completes it.
const ULONG kIoctlReverse = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
const ULONG kIoctlOverReport = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
const ULONG kIoctlHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
const ULONG kIoctlFillDirect = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// The access bits in the code make the I/O manager demand write access on the handle. The driver
// itself would answer this code with success, so a denial shows that the request was stopped
// earlier.
const ULONG kIoctlNeedsWrite = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_WRITE_ACCESS);

// The echo device: writes fill a store, reads take from it and wait (pending,
// cancellable) while it is empty.
struct Echo {
    KSPIN_LOCK lock;
    uint8_t store[256];
    // Count of valid bytes, which start at store[0]. It stays within 0 to 256 because a write is
    // cut to the room left and a read takes no more than is there.
    ULONG stored;
    PIRP waitingRead;   // at most one, with a cancel routine
    PIRP heldIoctl;     // no cancel routine: completed by the test
    NTSTATUS createStatus;
    std::vector<std::string> *log;
    std::u16string *lastFileName;
    // Overwritten on each dispatch, so a test must look at it before it sends another request.
    ULONG lastFlags;
    KIRQL createIrql;
    std::string createThread;
};
// Set in SetUp to the extension of device_. The dispatch and cancel routines are plain functions,
// so they find the record and the fixture's log through it.
Echo *echo;

void logMajor(const char *what) { echo->log->push_back(what); }

// The address a driver uses for a read or write buffer, by the device's method.
uint8_t *transferBuffer(PDEVICE_OBJECT device, PIRP irp)
{
    if (device->Flags & DO_BUFFERED_IO)
        return static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    // A direct request without an MDL gives null here, because the mapping macro reads the MDL's
    // flags and cannot take a null pointer. With neither flag set, the requester's own address in
    // UserBuffer is used.
    if (device->Flags & DO_DIRECT_IO)
        return irp->MdlAddress == nullptr ? nullptr
                                          : static_cast<uint8_t *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    return static_cast<uint8_t *>(irp->UserBuffer);
}

// The status comes back from the parameter, not from the IRP, because the IRP may be freed as soon
// as IoCompleteRequest has run. Dispatch cases can therefore return this result directly and stay
// consistent with IoStatus.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Moves stored bytes into a read; returns the count.
ULONG fillRead(PDEVICE_OBJECT device, PIRP irp)
{
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    // A short read is a success. With "hello" stored, a read of 3 takes "hel", moves "lo" to the
    // front and leaves stored at 2; a read of 16 then returns those 2 bytes.
    ULONG count = std::min(length, echo->stored);
    memcpy(transferBuffer(device, irp), echo->store, count);
    // The source and target ranges can overlap when the rest is moved down, so this has to be
    // memmove.
    memmove(echo->store, echo->store + count, echo->stored - count);
    echo->stored -= count;
    return count;
}

VOID cancelRead(PDEVICE_OBJECT, PIRP irp)
{
    // Runs with the cancel spin lock held, as the I/O system calls cancel routines. The pointer
    // must be cleared before the lock is released, or a write could pick up an IRP that is about
    // to be completed here.
    if (echo->waitingRead == irp)
        echo->waitingRead = nullptr;
    // The lock goes back at the IRQL saved in the IRP by the canceller, and before completion,
    // since IoCompleteRequest must not be called with a spin lock held.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    logMajor("cancel");
    complete(irp, STATUS_CANCELLED, 0);
}

// Takes the waiting read back from its cancel routine; null if it is being cancelled.
PIRP takeWaitingRead()
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = echo->waitingRead;
    echo->waitingRead = nullptr;
    // A null return from IoSetCancelRoutine means the cancel path has already claimed the routine.
    // cancelRead then owns the completion, and handing the IRP out here as well would complete it
    // twice.
    if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr)
        irp = nullptr;
    IoReleaseCancelSpinLock(irql);
    return irp;
}

NTSTATUS echoDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Copied on entry, because the IRP may no longer exist once a case below has completed it.
    echo->lastFlags = irp->Flags;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        logMajor("create");
        // Level and thread are recorded inside the dispatch call, so the test can check the
        // context the driver was really called in.
        echo->createIrql = KeGetCurrentIrql();
        echo->createThread = sim::Machine::current().scheduler().currentThread()->name();
        *echo->lastFileName = stack->FileObject->FileName.Buffer == nullptr
                                  ? std::u16string()
                                  : sim::wide::fromWide(stack->FileObject->FileName.Buffer, stack->FileObject->FileName.Length);
        return complete(irp, echo->createStatus, 0);
    case IRP_MJ_WRITE: {
        logMajor("write");
        ULONG length = stack->Parameters.Write.Length;
        ULONG room = sizeof echo->store - echo->stored;
        // Bytes beyond the room left are dropped and the write still succeeds with the smaller
        // count: with 250 bytes stored, a write of 10 reports 6.
        ULONG count = std::min(length, room);
        memcpy(echo->store + echo->stored, transferBuffer(device, irp), count);
        echo->stored += count;
        // The new bytes go through the store first and are then moved into the parked read's own
        // buffer. For "ping" and a waiting read of 4, stored goes from 0 to 4 and back to 0 before
        // the write itself completes.
        if (PIRP waiting = takeWaitingRead())
            complete(waiting, STATUS_SUCCESS, fillRead(device, waiting));
        return complete(irp, STATUS_SUCCESS, count);
    }
    case IRP_MJ_READ: {
        logMajor("read");
        // A read of zero bytes completes at once with a count of 0, even on an empty store, so it
        // never gets parked.
        if (echo->stored != 0 || stack->Parameters.Read.Length == 0)
            return complete(irp, STATUS_SUCCESS, fillRead(device, irp));
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        // The routine is installed before Cancel is tested. In the opposite order, a cancel
        // arriving between the two steps would find no routine to call, and the read would stay
        // parked.
        IoSetCancelRoutine(irp, cancelRead);
        // Cancel may have been set before the routine was in place. Getting the routine back
        // proves that cancelRead will not run, so the read is completed here; a null result means
        // cancelRead has it, and the code goes on to return pending.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            IoReleaseCancelSpinLock(irql);
            return complete(irp, STATUS_CANCELLED, 0);
        }
        // Marking and publishing both happen under the lock. After the release a write, cleanup or
        // cancel may complete the IRP at any moment, so it must not be touched again.
        IoMarkIrpPending(irp);
        echo->waitingRead = irp;
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    }
    case IRP_MJ_DEVICE_CONTROL: {
        logMajor("ioctl");
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        auto *system = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
        switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS): {
            ULONG n = std::min(in, out);
            // Buffered controls use one system buffer for input and output, so the input is copied
            // before it is overwritten. With "abc" and room for 8, n is 3 and the result is "cba";
            // with room for 2 it would be "cb".
            std::vector<uint8_t> input(system, system + in);
            for (ULONG i = 0; i < n; ++i)
                system[i] = input[in - 1 - i];
            return complete(irp, STATUS_SUCCESS, n);
        }
        case CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS):
            memset(system, 0x77, out);
            return complete(irp, STATUS_SUCCESS, out + 100); // claims more than the buffer holds
        case CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS):
            IoMarkIrpPending(irp);
            // Nothing in the driver completes this request. It stays outstanding through cancel
            // and cleanup until a test calls complete on it.
            echo->heldIoctl = irp;
            return STATUS_PENDING;
        case CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS): {
            // With METHOD_OUT_DIRECT the input still arrives in the system buffer, while the
            // output buffer is described by the MDL. An input byte of 10 and an output length of 3
            // give 10, 11, 12.
            auto *target = static_cast<uint8_t *>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            for (ULONG i = 0; i < out; ++i)
                target[i] = uint8_t(system[0] + i);
            return complete(irp, STATUS_SUCCESS, out);
        }
        case CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_WRITE_ACCESS):
            return complete(irp, STATUS_SUCCESS, 0);
        default:
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
    }
    case IRP_MJ_CLEANUP:
        logMajor("cleanup");
        // Completes the parked read directly instead of through cancelRead, so a read ended by
        // cleanup leaves no "cancel" entry in the log.
        if (PIRP waiting = takeWaitingRead())
            complete(waiting, STATUS_CANCELLED, 0);
        return complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
        logMajor("close");
        return complete(irp, STATUS_SUCCESS, 0);
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

std::vector<uint8_t> bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string text(const std::vector<uint8_t> &data) { return std::string(data.begin(), data.end()); }

class IoManagerTest : public IoTest {
protected:
    void SetUp() override
    {
        // The base call creates driver_ and fills its table with the layer dispatch routine, so it
        // must come before the loop that replaces those entries.
        IoTest::SetUp();
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
            driver_->MajorFunction[major] = echoDispatch;
        WideName name(u"\\Device\\Echo0");
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(Echo), name.get(), FILE_DEVICE_UNKNOWN, 0, FALSE, &device_),
                  STATUS_SUCCESS);
        // The extension is raw memory and Echo holds a std::string, so the record has to be
        // constructed in place. The parentheses also zero the plain fields, which gives an empty
        // store and no parked IRPs.
        echo = new (device_->DeviceExtension) Echo();
        KeInitializeSpinLock(&echo->lock);
        echo->log = &log_;
        echo->lastFileName = &lastFileName_;
        echo->createStatus = STATUS_SUCCESS;
        device_->Flags |= DO_BUFFERED_IO;
        // IoCreateDevice leaves this flag set, and opens are refused with STATUS_NO_SUCH_DEVICE
        // while it is.
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        WideName link(u"\\DosDevices\\ECHO0");
        ASSERT_EQ(IoCreateSymbolicLink(link.get(), name.get()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Null when a test has deleted the device itself. Otherwise the record is destroyed by
        // hand first, because deleting the device only releases the memory it lives in.
        if (device_ != nullptr) {
            echo->~Echo();
            IoDeleteDevice(device_);
        }
        IoTest::TearDown();
    }

    sim::IoManager &io() { return machine().component<sim::IoManager>(); }

    // Waits for the create to finish, so "create" is already in the log when the handle comes
    // back. The failure checks are non-fatal because a function that returns a value cannot use
    // the ASSERT forms.
    sim::Handle openEcho(std::u16string_view name = u"\\\\.\\ECHO0", ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE)
    {
        sim::Request open = io().open(name, access);
        EXPECT_TRUE(open->wait());
        EXPECT_EQ(open->status(), STATUS_SUCCESS);
        return open->handle();
    }

    void closeAndWait(const sim::Handle &handle)
    {
        sim::Request close = io().close(handle);
        EXPECT_TRUE(close->wait());
    }

    PDEVICE_OBJECT device_ = nullptr;
    std::vector<std::string> log_;
    std::u16string lastFileName_;
};

struct NameCase {
    // Also becomes the test's name suffix, so it may hold only letters, digits and underscores.
    const char *name;
    std::u16string path;
    NTSTATUS expected;
    ULONG win32Error;
};

class IoManagerOpenTest : public IoManagerTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(IoManagerOpenTest, OpensByEveryNameFormOrFailsWithThePlatformError)
{
    const NameCase &c = GetParam();
    sim::Request open = io().open(c.path);
    ASSERT_TRUE(open->wait());
    EXPECT_EQ(open->status(), c.expected);
    EXPECT_EQ(open->win32Error(), c.win32Error);
    EXPECT_EQ(open->handle() != nullptr, NT_SUCCESS(c.expected));
    // Has to be checked before the close below, which adds its own entries to the log.
    EXPECT_EQ(log_.size(), NT_SUCCESS(c.expected) ? 1u : 0u) << "only a found device sees a create";
    if (open->handle())
        closeAndWait(open->handle());
}

// The successful forms all lead to the same device, through the symbolic link or by its own name.
// The failures separate a missing last component (error 2) from a missing directory on the way
// (error 3) and from a path that cannot be parsed (error 161).
INSTANTIATE_TEST_SUITE_P(
    Cases, IoManagerOpenTest,
    ::testing::Values(NameCase{"Win32DeviceName", u"\\\\.\\ECHO0", STATUS_SUCCESS, 0},
                      NameCase{"Win32NameIgnoresCase", u"\\\\.\\echo0", STATUS_SUCCESS, 0},
                      NameCase{"LongPathPrefix", u"\\\\?\\ECHO0", STATUS_SUCCESS, 0},
                      NameCase{"DosDevicesLink", u"\\DosDevices\\ECHO0", STATUS_SUCCESS, 0},
                      NameCase{"GlobalLink", u"\\GLOBAL??\\ECHO0", STATUS_SUCCESS, 0},
                      NameCase{"DeviceName", u"\\Device\\Echo0", STATUS_SUCCESS, 0},
                      NameCase{"UnknownName", u"\\\\.\\NOSUCH", STATUS_OBJECT_NAME_NOT_FOUND, 2},
                      NameCase{"UnknownDirectory", u"\\\\.\\NOSUCH\\below", STATUS_OBJECT_PATH_NOT_FOUND, 3},
                      NameCase{"ADirectory", u"\\Device", STATUS_OBJECT_NAME_NOT_FOUND, 2},
                      NameCase{"Empty", u"", STATUS_OBJECT_PATH_SYNTAX_BAD, 161}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IoManagerTest, RequestsRunOnAnApplicationThreadAtPassiveLevel)
{
    sim::Request open = io().open(u"\\\\.\\ECHO0");
    // Nothing has run the machine since the call, so the request can only be queued at this point.
    EXPECT_FALSE(open->dispatched()) << "the call returns before the driver is reached";
    ASSERT_TRUE(open->wait());
    EXPECT_EQ(echo->createIrql, PASSIVE_LEVEL);
    EXPECT_EQ(echo->createThread, "app open");
    closeAndWait(open->handle());
}

TEST_F(IoManagerTest, WhatFollowsTheDeviceNameReachesTheDriverAsTheFileName)
{
    // The link's target goes one component past the device. Lookup stops at Echo0 and the
    // remaining "\Modem" is passed on as the file name. The open below uses lower case, so it also
    // relies on names being compared without case.
    ASSERT_EQ(names().createSymbolicLink(u"\\??\\USB#VID_1234&PID_5678#7#{4d36e978-e325-11ce-bfc1-08002be10318}",
                                         u"\\Device\\Echo0\\Modem"),
              STATUS_SUCCESS);
    sim::Handle handle = openEcho(u"\\\\?\\usb#vid_1234&pid_5678#7#{4d36e978-e325-11ce-bfc1-08002be10318}");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lastFileName_, u"\\Modem");
    closeAndWait(handle);
}

struct BufferingCase {
    const char *name;
    ULONG flags;
};

class IoManagerBufferingTest : public IoManagerTest, public ::testing::WithParamInterface<BufferingCase> {};

TEST_P(IoManagerBufferingTest, WriteThenReadRoundTrips)
{
    // Both method bits are cleared before the case's bits go in, because SetUp has already chosen
    // buffered I/O. A value of 0 therefore means neither method, and the driver gets the raw user
    // address.
    device_->Flags = (device_->Flags & ~(DO_BUFFERED_IO | DO_DIRECT_IO)) | GetParam().flags;
    sim::Handle handle = openEcho();
    sim::Request write = io().write(handle, bytes("hello"));
    ASSERT_TRUE(write->wait());
    EXPECT_EQ(write->status(), STATUS_SUCCESS);
    EXPECT_EQ(write->information(), 5u);
    EXPECT_TRUE(write->output().empty());

    sim::Request read = io().read(handle, 3);
    ASSERT_TRUE(read->wait());
    EXPECT_EQ(read->status(), STATUS_SUCCESS);
    EXPECT_EQ(text(read->output()), "hel");
    // Asks for more than is left and must get the 2 remaining bytes at once, not wait for 16.
    sim::Request rest = io().read(handle, 16);
    ASSERT_TRUE(rest->wait());
    EXPECT_EQ(text(rest->output()), "lo");
    closeAndWait(handle);
    EXPECT_EQ(objects().liveIrpCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Methods, IoManagerBufferingTest,
                         ::testing::Values(BufferingCase{"Buffered", DO_BUFFERED_IO}, BufferingCase{"Direct", DO_DIRECT_IO},
                                           BufferingCase{"Neither", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(IoManagerTest, RequestsOnOneHandleReachTheDriverInOrder)
{
    sim::Handle handle = openEcho();
    sim::Request write1 = io().write(handle, bytes("ab"));
    sim::Request write2 = io().write(handle, bytes("cd"));
    sim::Request read = io().read(handle, 4);
    // Only the read is waited for. It can return all of "abcd" only if both writes reached the
    // driver first; a read overtaking the second write would come back with just "ab".
    ASSERT_TRUE(read->wait());
    EXPECT_EQ(text(read->output()), "abcd");
    EXPECT_TRUE(write1->done() && write2->done());
    closeAndWait(handle);
}

TEST_F(IoManagerTest, BufferedIoctlCopiesBackOnlyWhatTheDriverReturned)
{
    sim::Handle handle = openEcho();
    // The output buffer has room for 8 bytes but the driver reports 3, so the result must be 3
    // bytes long and not padded.
    sim::Request reverse = io().deviceIoControl(handle, kIoctlReverse, bytes("abc"), 8);
    ASSERT_TRUE(reverse->wait());
    EXPECT_EQ(reverse->status(), STATUS_SUCCESS);
    EXPECT_EQ(text(reverse->output()), "cba");
    EXPECT_NE(echo->lastFlags & IRP_BUFFERED_IO, 0u);

    // A driver that reports more than the buffer holds gets no overrun.
    sim::Request over = io().deviceIoControl(handle, kIoctlOverReport, {}, 4);
    ASSERT_TRUE(over->wait());
    // The driver's count is passed on unchanged as 4 + 100, while the copy back is limited to the
    // 4 bytes the caller supplied.
    EXPECT_EQ(over->information(), 104u);
    EXPECT_EQ(over->output(), std::vector<uint8_t>(4, 0x77));

    sim::Request direct = io().deviceIoControl(handle, kIoctlFillDirect, {10}, 3);
    ASSERT_TRUE(direct->wait());
    EXPECT_EQ(direct->output(), (std::vector<uint8_t>{10, 11, 12}));

    sim::Request unknown = io().deviceIoControl(handle, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9ff, METHOD_BUFFERED, 0), {}, 0);
    ASSERT_TRUE(unknown->wait());
    EXPECT_EQ(unknown->status(), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(unknown->win32Error(), 1u);
    closeAndWait(handle);
}

TEST_F(IoManagerTest, AccessOfTheHandleGatesReadsWritesAndIoctls)
{
    // Opened for reading only. The driver would complete both requests below with success, so the
    // denials must come from the I/O manager.
    sim::Handle handle = openEcho(u"\\\\.\\ECHO0", GENERIC_READ);
    sim::Request write = io().write(handle, bytes("x"));
    sim::Request ioctl = io().deviceIoControl(handle, kIoctlNeedsWrite, {}, 0);
    ASSERT_TRUE(write->wait() && ioctl->wait());
    EXPECT_EQ(write->status(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ioctl->status(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "write"), 0) << "refused before the driver";
    closeAndWait(handle);
}

TEST_F(IoManagerTest, PendingReadWaitsThroughTimeAndCompletesOnData)
{
    sim::Handle reader = openEcho();
    sim::Request read = io().read(reader, 4);
    // Simulated time moves on by five seconds with the store still empty, which shows that a
    // parked read has no timeout of its own.
    machine().advanceTime(5s);
    EXPECT_FALSE(read->done());
    EXPECT_TRUE(read->dispatched());
    EXPECT_EQ(read->dispatchStatus(), STATUS_PENDING);
    EXPECT_EQ(read->status(), STATUS_PENDING);

    // A second handle on the same device shares its store, so a write through it can satisfy the
    // read made through the first.
    sim::Handle writer = openEcho();
    sim::Request write = io().write(writer, bytes("ping"));
    ASSERT_TRUE(read->wait(1s));
    EXPECT_EQ(text(read->output()), "ping");
    EXPECT_TRUE(write->wait());
    closeAndWait(writer);
    closeAndWait(reader);
}

// The requests that race a cancel, a close or a late completion, under
// several processor counts and seeds.
class IoManagerRaceTest : public IoManagerTest, public ::testing::WithParamInterface<std::tuple<unsigned, uint64_t>> {
protected:
    sim::MachineOptions machineOptions() override
    {
        // The parameter tuple holds the processor count first and the seed second, while
        // testMachineOptions takes the seed first, hence the swapped indexes.
        return testMachineOptions(std::get<1>(GetParam()), std::get<0>(GetParam()));
    }
};

INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, IoManagerRaceTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(0u, 1u, 7u, 42u)));

TEST_P(IoManagerRaceTest, CancelEndsAPendingReadOnce)
{
    sim::Handle handle = openEcho();
    sim::Request read = io().read(handle, 4);
    // Lets the read reach the driver and be parked with its cancel routine, so that the cancel
    // below goes through cancelRead and is logged exactly once.
    machine().runUntilIdle();
    ASSERT_FALSE(read->done());
    EXPECT_TRUE(read->cancel());
    ASSERT_TRUE(read->wait());
    EXPECT_EQ(read->status(), STATUS_CANCELLED);
    // STATUS_CANCELLED reaches an application as ERROR_OPERATION_ABORTED, which is 995.
    EXPECT_EQ(read->win32Error(), 995u);
    EXPECT_FALSE(read->cancel()) << "nothing left to cancel";
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "cancel"), 1);

    // CancelIoEx on the handle, and a cancel asked for before the request was sent.
    sim::Request second = io().read(handle, 4);
    machine().runUntilIdle();
    // The first read is already complete, so the second is the only request on the handle that
    // counts.
    EXPECT_EQ(io().cancelIo(handle), 1u);
    sim::Request early = io().read(handle, 4);
    // The machine is not run between the read and its cancel, so the cancel may come before the
    // driver has parked the IRP. The outcome must be the same cancelled status as for a parked
    // read.
    EXPECT_TRUE(early->cancel());
    ASSERT_TRUE(second->wait() && early->wait());
    EXPECT_EQ(second->status(), STATUS_CANCELLED);
    EXPECT_EQ(early->status(), STATUS_CANCELLED);
    closeAndWait(handle);
    EXPECT_EQ(objects().liveIrpCount(), 0u);
}

TEST_P(IoManagerRaceTest, CloseSendsCleanupThenCloseAfterEveryRequestCompleted)
{
    sim::Handle handle = openEcho();
    // The two requests cover both outcomes of a close: the read can be taken back by cleanup,
    // while the control has no cancel routine and keeps the close waiting.
    sim::Request read = io().read(handle, 4);             // cleanup cancels it
    sim::Request held = io().deviceIoControl(handle, kIoctlHold, {}, 0); // cleanup leaves it
    machine().runUntilIdle();
    sim::Request close = io().close(handle);
    EXPECT_FALSE(handle->isOpen());
    sim::Request late = io().read(handle, 1);
    // The status is final without a wait, and "read" appears only once in the log checked below,
    // so this request never reached the driver.
    EXPECT_EQ(late->status(), STATUS_INVALID_HANDLE) << "a closed handle is invalid at once";

    machine().runUntilIdle();
    EXPECT_TRUE(read->done());
    EXPECT_EQ(read->status(), STATUS_CANCELLED);
    EXPECT_FALSE(close->done()) << "the close waits for the held request";
    EXPECT_EQ(log_.back(), "cleanup");

    // The test plays the driver here and finishes the held request, the last thing that kept
    // IRP_MJ_CLOSE from being sent.
    complete(echo->heldIoctl, STATUS_SUCCESS, 0);
    ASSERT_TRUE(close->wait());
    EXPECT_TRUE(held->done());
    EXPECT_EQ(log_, (std::vector<std::string>{"create", "read", "ioctl", "cleanup", "close"}));
    EXPECT_EQ(device_->ReferenceCount, 0);
    EXPECT_EQ(io().openHandleCount(), 0u);
    EXPECT_EQ(io().close(handle)->status(), STATUS_INVALID_HANDLE);
}

TEST_F(IoManagerTest, FailedCreateGetsNoCleanupOrClose)
{
    echo->createStatus = STATUS_DEVICE_BUSY;
    sim::Request open = io().open(u"\\\\.\\ECHO0");
    ASSERT_TRUE(open->wait());
    EXPECT_EQ(open->status(), STATUS_DEVICE_BUSY);
    EXPECT_EQ(open->handle(), nullptr);
    // Gives a wrongly sent cleanup or close the chance to run, so that the log check below would
    // catch it.
    machine().runUntilIdle();
    EXPECT_EQ(log_, (std::vector<std::string>{"create"}));
    EXPECT_EQ(device_->ReferenceCount, 0);
}

TEST_F(IoManagerTest, DeviceStillInitializingCannotBeOpened)
{
    // Puts back the flag that SetUp cleared. The empty log shows that the refusal happens without
    // calling the driver.
    device_->Flags |= DO_DEVICE_INITIALIZING;
    sim::Request open = io().open(u"\\\\.\\ECHO0");
    ASSERT_TRUE(open->wait());
    EXPECT_EQ(open->status(), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(log_.empty());
}

TEST_F(IoManagerTest, ExclusiveDeviceTakesOneOpenAtATime)
{
    // SetUp creates the device as non-exclusive, so the flag is added by hand before the first
    // open.
    device_->Flags |= DO_EXCLUSIVE;
    sim::Handle first = openEcho();
    sim::Request second = io().open(u"\\\\.\\ECHO0");
    ASSERT_TRUE(second->wait());
    EXPECT_EQ(second->status(), STATUS_ACCESS_DENIED);
    // The wait matters: the device can be opened again only after the first handle's close has
    // gone through.
    closeAndWait(first);
    sim::Handle again = openEcho();
    EXPECT_NE(again, nullptr);
    closeAndWait(again);
}

TEST_P(IoManagerRaceTest, ForcedPendingResultsStillCompleteEveryRequest)
{
    objects().addForcedPendingRule({}); // every call to every driver
    sim::Handle handle = openEcho();
    ASSERT_NE(handle, nullptr);
    sim::Request write = io().write(handle, bytes("late"));
    sim::Request read = io().read(handle, 4);
    ASSERT_TRUE(read->wait());
    // The driver completes the write inside its dispatch call, but the rule makes the caller see
    // STATUS_PENDING. The final result must therefore come from the completion and not from the
    // dispatch return value.
    EXPECT_EQ(write->dispatchStatus(), STATUS_PENDING);
    EXPECT_EQ(write->status(), STATUS_SUCCESS);
    EXPECT_EQ(text(read->output()), "late");
    closeAndWait(handle);
    EXPECT_EQ(log_, (std::vector<std::string>{"create", "write", "read", "cleanup", "close"}));
    EXPECT_EQ(objects().liveIrpCount(), 0u);
}

TEST_F(IoManagerTest, OpenHandleKeepsADeletedDeviceUntilClose)
{
    sim::Handle handle = openEcho();
    PDEVICE_OBJECT device = device_;
    // Deleting removes the name at once, so a new open fails, but the open handle keeps the object
    // alive. The Echo record is left in place because cleanup and close still run echoDispatch on
    // it.
    IoDeleteDevice(device);
    // Tells TearDown that the device is gone, so that it does not delete it a second time.
    device_ = nullptr;
    EXPECT_TRUE(objects().isDevice(device));
    sim::Request reopen = io().open(u"\\Device\\Echo0");
    ASSERT_TRUE(reopen->wait());
    EXPECT_EQ(reopen->status(), STATUS_OBJECT_NAME_NOT_FOUND);
    closeAndWait(handle);
    EXPECT_FALSE(objects().isDevice(device)) << "freed with the last handle";
}

} // namespace
} // namespace tq58::test
