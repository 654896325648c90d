// The receive clear of a purge on a port record of the test's own: which
// receive paths it starts again through the protocol's receive-room and
// restart-receive hooks, before any receive engine exists to drive them.
#include <gtest/gtest.h>

#include "machine_fixture.h"
#include "serial_internal.h"

namespace tq58::test {
namespace {

// Runs ProcessPurge with a receive clear on a hand-built port whose ring holds unread bytes. The
// protocol hooks take no test pointer, so they record their calls through a global that SetUp
// points at the fixture's log and TearDown clears. Each row sets the state of the receive path and
// the room hook's answer, and the call counts show how far the restart went.
struct HookLog {
    int roomCalls = 0;
    ULONG roomBytes = MAXULONG;
    int restarts = 0;
    NTSTATUS roomStatus = STATUS_SUCCESS;
};

HookLog *gLog = nullptr;

NTSTATUS LogReceiveRoom(PDEVICE_OBJECT, ULONG BytesInRing)
{
    ++gLog->roomCalls;
    gLog->roomBytes = BytesInRing;
    return gLog->roomStatus;
}

NTSTATUS LogRestartReceive(PDEVICE_OBJECT)
{
    ++gLog->restarts;
    return STATUS_SUCCESS;
}

struct RestartCase {
    const char *name;
    bool started;
    bool inFlight;
    NTSTATUS roomStatus;
    int roomCalls;
    int restarts;
};

// Room is asked for only when the path is started and no transfer is in flight, and the restart
// follows only when the room hook succeeds.
const RestartCase kRestartCases[] = {
    {"PausedPathRestarts", true, false, STATUS_SUCCESS, 1, 1},
    {"NoRoomNoRestart", true, false, STATUS_UNSUCCESSFUL, 1, 0},
    {"TransferInFlightLeftAlone", true, true, STATUS_SUCCESS, 0, 0},
    {"StoppedPathLeftAlone", false, false, STATUS_SUCCESS, 0, 0},
};

class PurgeRestartTest : public MachineTest, public ::testing::WithParamInterface<RestartCase> {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        gLog = &log_;
        protocol_.BeginWord = SERIAL_PROTOCOL_BEGIN_WORD;
        protocol_.ReceiveRoom = LogReceiveRoom;
        protocol_.RestartReceive = LogRestartReceive;
        protocol_.EndWord = SERIAL_PROTOCOL_END_WORD;
        ring_.Base = buffer_;
        ring_.End = buffer_ + sizeof(buffer_);
        ring_.ReadPointer = buffer_;
        // 40 unread bytes, so that the clear has something to drop.
        ring_.WritePointer = buffer_ + 40;
        port_.Ring = &ring_;
        port_.RingSize = sizeof(buffer_);
        port_.Protocol = &protocol_;
        InitializeListHead(&port_.PurgeQueue.Irps);
        KeInitializeSpinLock(&port_.Lock);
        KeInitializeSpinLock(&port_.SyncLock);
    }

    void TearDown() override
    {
        gLog = nullptr;
        MachineTest::TearDown();
    }

    HookLog log_;
    SerialProtocol protocol_ = {};
    UCHAR buffer_[512] = {};
    ReceiveRing ring_ = {};
    PortContext port_ = {};
};

TEST_P(PurgeRestartTest, ReceiveClearRestartsOnlyAPausedReceivePath)
{
    const RestartCase &c = GetParam();
    port_.ReceiveStarted = c.started;
    port_.ReceiveInFlight = c.inFlight;
    log_.roomStatus = c.roomStatus;
    ULONG mask = SERIAL_PURGE_RXCLEAR;
    IRP irp = {};
    irp.AssociatedIrp.SystemBuffer = &mask;
    // ProcessPurge takes its request from the port; the mask comes from the IRP's system buffer.
    port_.CurrentPurge = &irp;

    EXPECT_EQ(ProcessPurge(&port_), ULONG(SERIAL_PURGE_RXCLEAR));
    EXPECT_EQ(ring_.ReadPointer, ring_.WritePointer);
    EXPECT_EQ(irp.IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(log_.roomCalls, c.roomCalls);
    EXPECT_EQ(log_.restarts, c.restarts);
    if (c.roomCalls != 0) {
        // The room hook must be asked after the ring is emptied; asked before, it would have been
        // told 40. The log starts at MAXULONG, so 0 can only come from the call.
        EXPECT_EQ(log_.roomBytes, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(ReceivePaths, PurgeRestartTest, ::testing::ValuesIn(kRestartCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
