// Removal and teardown: the drain of requests in flight, deferred
// destruction while a handle is open, and a driver left with nothing.
#include "stub_bus_fixture.h"

namespace tq58::test {
namespace {

class TeardownTest : public StubBusTest {
public:
    // The assertion sits in SetUp, so a driver that fails to load stops the test before its body
    // touches a device.
    void SetUp() override { ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality())); }
};

// A READ whose handler is still working (50 ms) when the removal comes: the
// removal waits for it, then finishes.
TEST_F(TeardownTest, RemovalWaitsForTheRequestsInFlightAndThenFinishes)
{
    PDEVICE_OBJECT device = addAndStart(createPdo());
    std::vector<std::string> order;
    recorder.onHandler = [&](PDEVICE_OBJECT, PIRP irp) {
        // The recorder calls this hook for other majors as well. Without the filter their handlers
        // would sleep too and add entries to the order.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ)
            return;
        LARGE_INTEGER delay;
        // A negative delay is relative and counts units of 100 ns: 500000 * 100 ns = 50 ms.
        delay.QuadPart = -500000;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        order.push_back("read done");
    };
    SentIrp *read = nullptr;
    // The read needs a thread of its own because its handler sleeps while the test goes on to the
    // removal. The pointer is assigned only when startIrp returns, so it is checked after the
    // removal and not before.
    machine.spawnThread("application", [&] { read = &startIrp(device, IRP_MJ_READ); });
    machine.runUntilIdle();
    // The read must still be inside its handler here. With a count of 0 the removal would have
    // nothing to wait for and the test would prove nothing.
    ASSERT_EQ(1, GetDeviceContext(device)->InFlightCount);

    SentIrp &remove = sendPnp(device, IRP_MN_REMOVE_DEVICE);
    order.push_back("remove done");
    ASSERT_NE(nullptr, read);
    EXPECT_TRUE(read->completed);
    EXPECT_TRUE(remove.completed);
    EXPECT_EQ(STATUS_SUCCESS, remove.status);
    // Had the removal not waited for the drain, "remove done" would come first or the read's entry
    // would be missing.
    EXPECT_EQ((std::vector<std::string>{"read done", "remove done"}), order);
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

// The same race under other interleavings of the application thread, the
// work queues and the removal, on one, two and four processors.
class SeededTeardownTest : public StubBusTest, public ::testing::WithParamInterface<ProcessorsAndSeed> {
public:
    // The parameter has to reach the base constructor, since the simulated machine takes its
    // processor count and seed from these options when it is built.
    SeededTeardownTest() : StubBusTest(testMachineOptions(GetParam())) {}
};

TEST_P(SeededTeardownTest, RemovalDrainsTwoRequestsInFlight)
{
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality()));
    PDEVICE_OBJECT device = addAndStart(createPdo());
    int finished = 0;
    recorder.onHandler = [&](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ)
            return;
        LARGE_INTEGER delay;
        // The delay depends on how many reads have already finished: 10 ms for a handler that
        // enters while the count is 0, 20 ms for one that enters after the other is done. Two
        // overlapping reads can therefore both wait 10 ms, and the seed decides how they
        // interleave.
        delay.QuadPart = -100000 * (1 + finished);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        ++finished;
    };
    for (int i = 0; i < 2; ++i)
        machine.spawnThread("application", [&] { startIrp(device, IRP_MJ_READ); });
    machine.runUntilIdle();
    SentIrp &remove = sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_TRUE(remove.completed);
    EXPECT_EQ(2, finished);
    // The list also holds the PnP requests of this test, so this checks that the removal left no
    // request of any kind outstanding.
    for (const SentIrp &irp : sent)
        EXPECT_TRUE(irp.completed);
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

// Combine pairs each of the eight seeds with each processor count, so a failing case names the
// exact schedule to run again.
INSTANTIATE_TEST_SUITE_P(ProcessorsAndSeeds, SeededTeardownTest,
                         ::testing::Combine(kProcessorCounts, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u)));

TEST_F(TeardownTest, RemovalWithNothingInFlightDoesNotWaitForADrain)
{
    PDEVICE_OBJECT device = addAndStart(createPdo());
    // This is the machine's simulated clock, so the bound below does not depend on how fast the
    // host runs.
    sim::Duration before = machine.now();
    SentIrp &remove = sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_TRUE(remove.completed);
    // The remove handler waits out the drain work item's run in 1 ms delays,
    // and a delay lasts until the next clock tick; beyond that only the
    // timers' microsecond settling passes.
    EXPECT_LT(machine.now() - before, kTick + std::chrono::milliseconds(1));
    EXPECT_EQ(1u, lower.count(IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE));
}

TEST_F(TeardownTest, RemovalHooksRunInOrderAndLeaveNothing)
{
    PDEVICE_OBJECT device = addAndStart(createPdo());
    // Drops what the add and the start recorded, so that the list below holds only calls made
    // during the removal.
    recorder.calls.clear();
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    std::vector<std::string> hooks;
    for (const std::string &hook : recorder.hookNames())
        if (hook != "Pnp")
            hooks.push_back(hook);
    EXPECT_EQ((std::vector<std::string>{"DeviceStop", "PreRemove", "DeviceRemoved", "DriverContextDestroyed"}), hooks);
    EXPECT_EQ(0u, frameworkPoolBlocks());
    EXPECT_EQ(0u, io.liveIrpCount());
    io.checkDriverUnload(driver);
    machine.checkNoPoolLeaks("tq58_framework_tests");
}

TEST_F(TeardownTest, AnOpenHandleDefersDestructionUntilItCloses)
{
    PDEVICE_OBJECT pdo = createPdo();
    PDEVICE_OBJECT device = addAndStart(pdo);
    DeviceContext *context = GetDeviceContext(device);
    // The open handle is simulated by setting the count directly; no create is sent. DestroyDevice
    // consults this count, so the removal stops short of deleting the device.
    context->OpenCount = 1;
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(1, context->DeferredDestruction);
    EXPECT_EQ(device, driver->DeviceObject);
    // The close entry must stay in the driver's table while destruction is deferred, because the
    // close of the last handle still has to reach the driver.
    EXPECT_EQ(DeviceDispatchThunks[IRP_MJ_CLOSE], driver->MajorFunction[IRP_MJ_CLOSE]);
    EXPECT_EQ(0u, recorder.count("DeviceRemoved"));
    EXPECT_EQ(0, context->CreateInProgress);

    // The function driver finishes it when the last handle closes.
    context->OpenCount = 0;
    // With the count back at 0, the same routine that deferred before now runs to the end,
    // deleting the device and destroying the driver context once.
    EXPECT_EQ(STATUS_SUCCESS, DestroyDevice(device));
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(1u, recorder.count("DriverContextDestroyed"));
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(TeardownTest, StopAndPassDownWithoutAnIrpOnlyStops)
{
    PDEVICE_OBJECT device = addAndStart(createPdo());
    // With a null IRP there is nothing to send down, yet the stop half still runs: USB requests
    // are refused, the symbolic link is deleted and DeviceStop is called once.
    EXPECT_EQ(STATUS_SUCCESS, StopAndPassDown(device, nullptr));
    EXPECT_EQ(1, GetDeviceContext(device)->UsbRequestsRefused);
    EXPECT_FALSE(linkExists(u"\\DosDevices\\tqtest1"));
    EXPECT_EQ(1u, recorder.count("DeviceStop"));
}

TEST_F(TeardownTest, RoutinesRefuseADeviceWithoutContext)
{
    // A bare PDO was never given a framework device, so it has no context. The two stop routines
    // report that as an invalid parameter, while DestroyDevice takes it as nothing left to do and
    // succeeds.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, StopFrameworkDeviceAndNames(createPdo()));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, StopAndPassDown(pdos.back(), nullptr));
    EXPECT_EQ(STATUS_SUCCESS, DestroyDevice(pdos.back()));
}

TEST_F(TeardownTest, DeviceInterfacesRegisteredAtAddAreDisabledAtRemoval)
{
    // Registering from the added hook puts the interfaces in place before the start, which is what
    // enables them. The removal must then disable both, though their records stay on the PDO.
    recorder.onDeviceAdded = [](PDEVICE_OBJECT dev) { EXPECT_EQ(STATUS_SUCCESS, RegisterPersonalityInterfaces(dev)); };
    PDEVICE_OBJECT pdo = createPdo();
    PDEVICE_OBJECT device = addAndStart(pdo);
    ASSERT_EQ(2u, interfacesOf(pdo).size());
    for (const auto &record : interfacesOf(pdo))
        EXPECT_TRUE(record.enabled);
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    for (const auto &record : interfacesOf(pdo))
        EXPECT_FALSE(record.enabled);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

} // namespace
} // namespace tq58::test
