// The dispatch gates: held, accepted and rejected requests, the replay and
// failure of held IRPs, cancellation while held, creates excluded from each
// other and from destruction, and the checks every request passes first.
#include "kernel/io_verifier.h"
#include "stub_bus_fixture.h"

namespace tq58::test {
namespace {

// Loads the recording personality for each test and leaves the device to the test, because most
// gates behave differently before and after the start.
class GateTest : public StubBusTest {
public:
    void SetUp() override { ASSERT_EQ(STATUS_SUCCESS, loadDriver(RecordingPersonality())); }
    // Adds a device without starting it, which leaves it in the state where some requests are
    // held. Tests that need an accepting device send IRP_MN_START_DEVICE themselves.
    PDEVICE_OBJECT added()
    {
        PDEVICE_OBJECT pdo = createPdo();
        EXPECT_EQ(STATUS_SUCCESS, addDevice(pdo));
        return deviceOn(pdo);
    }
    // Counts the requests of one major that reached a personality handler. Held, refused and
    // passed-down requests are absent from this count, so the tests pair it with lower.count to
    // tell where a request went.
    size_t handled(UCHAR major) const
    {
        size_t n = 0;
        // The comparison yields 0 or 1, so adding it counts the matching entries.
        for (const HookCall &call : recorder.calls)
            n += call.hook == "Handler" && call.major == major;
        return n;
    }
};

TEST_F(GateTest, AReadBeforeStartIsHeldAndReplayedAtStart)
{
    PDEVICE_OBJECT device = added();
    recorder.handlerStatus = STATUS_SUCCESS;
    SentIrp &read = send(device, IRP_MJ_READ);
    // The value returned by the call and the final status are separate: a held request returns
    // STATUS_PENDING at once and has no final status until it is replayed, failed or cancelled.
    EXPECT_EQ(STATUS_PENDING, read.returned);
    EXPECT_FALSE(read.completed);
    EXPECT_EQ(0u, handled(IRP_MJ_READ));

    sendPnp(device, IRP_MN_START_DEVICE);
    EXPECT_TRUE(read.completed);
    EXPECT_EQ(STATUS_SUCCESS, read.status);
    // Exactly one call shows that the replay both reached the handler and did not deliver the
    // request twice.
    EXPECT_EQ(1u, handled(IRP_MJ_READ));
}

TEST_F(GateTest, AfterAddDeviceOnlyCreateReadAndWriteAreHeld)
{
    PDEVICE_OBJECT device = added();
    for (UCHAR major : {IRP_MJ_DEVICE_CONTROL, IRP_MJ_QUERY_INFORMATION, IRP_MJ_FLUSH_BUFFERS}) {
        SentIrp &irp = send(device, major);
        EXPECT_TRUE(irp.completed) << int(major);
        EXPECT_EQ(1u, handled(major)) << int(major);
    }
    // Only the returned status is looked at here. The three requests stay queued until the start
    // below, after which the loop over the sent list checks that each one was completed.
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_READ, IRP_MJ_WRITE})
        EXPECT_EQ(STATUS_PENDING, send(device, major).returned) << int(major);
    sendPnp(device, IRP_MN_START_DEVICE);
    for (const SentIrp &irp : sent)
        EXPECT_TRUE(irp.completed);
}

TEST_F(GateTest, DuringAddDeviceEveryMajorIsHeld)
{
    SentIrp *early = nullptr;
    // A device control is used because the test above shows it passing freely once AddDevice is
    // over. Only the wider hold that applies during AddDevice can stop it here.
    recorder.onDeviceAdded = [&](PDEVICE_OBJECT device) { early = &startIrp(device, IRP_MJ_DEVICE_CONTROL); };
    PDEVICE_OBJECT device = added();
    // The pointer is set inside the hook, so this proves that the hook ran before anything is read
    // through it.
    ASSERT_NE(nullptr, early);
    EXPECT_EQ(STATUS_PENDING, early->returned);
    EXPECT_EQ(0u, handled(IRP_MJ_DEVICE_CONTROL));
    sendPnp(device, IRP_MN_START_DEVICE);
    EXPECT_TRUE(early->completed);
    EXPECT_EQ(1u, handled(IRP_MJ_DEVICE_CONTROL));
}

TEST_F(GateTest, AnIrpHeldDuringAFailedAddDeviceFailsWithDeletePending)
{
    SentIrp *early = nullptr;
    // The hook below sends its request first and AddDevice fails afterwards. The request is
    // therefore already queued when the device is torn down and must be completed before the
    // device object goes.
    recorder.deviceAddedStatus = STATUS_UNSUCCESSFUL;
    recorder.onDeviceAdded = [&](PDEVICE_OBJECT device) { early = &startIrp(device, IRP_MJ_DEVICE_CONTROL); };
    EXPECT_EQ(STATUS_UNSUCCESSFUL, addDevice(createPdo()));
    machine.runUntilIdle();
    ASSERT_NE(nullptr, early);
    EXPECT_TRUE(early->completed);
    EXPECT_EQ(STATUS_DELETE_PENDING, early->status);
    EXPECT_EQ(0u, handled(IRP_MJ_DEVICE_CONTROL));
    EXPECT_EQ(nullptr, driver->DeviceObject);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(GateTest, HeldIrpsFailWithDeletePendingWhenTheDeviceGoesAway)
{
    PDEVICE_OBJECT device = added();
    SentIrp &read = send(device, IRP_MJ_READ);
    SentIrp &write = send(device, IRP_MJ_WRITE);
    // Surprise removal alone already fails the held requests. Their status is checked before the
    // remove request, so a queue flushed only at the final removal would not pass.
    sendPnp(device, IRP_MN_SURPRISE_REMOVAL);
    EXPECT_EQ(STATUS_DELETE_PENDING, read.status);
    EXPECT_EQ(STATUS_DELETE_PENDING, write.status);
    EXPECT_EQ(0u, handled(IRP_MJ_READ));
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(GateTest, AfterRejectCloseAndCleanupReachTheDriverAndOthersGoDown)
{
    PDEVICE_OBJECT device = added();
    sendPnp(device, IRP_MN_START_DEVICE);
    sendPnp(device, IRP_MN_SURPRISE_REMOVAL);
    // Taken after the surprise removal, which is itself a PnP request. Later comparisons then show
    // which PnP requests still reach the handler.
    size_t pnpCalls = recorder.count("Pnp");

    EXPECT_EQ(STATUS_SUCCESS, send(device, IRP_MJ_CLEANUP).status);
    EXPECT_EQ(STATUS_SUCCESS, send(device, IRP_MJ_CLOSE).status);
    EXPECT_EQ(1u, handled(IRP_MJ_CLEANUP));
    EXPECT_EQ(1u, handled(IRP_MJ_CLOSE));

    // These majors bypass the handler but are still passed down: none handled and one seen below
    // for each.
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL}) {
        send(device, major);
        EXPECT_EQ(0u, handled(major)) << int(major);
        EXPECT_EQ(1u, lower.count(major)) << int(major);
    }
    send(device, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS);
    // An ordinary PnP request is passed down without reaching the Pnp handler once the device
    // rejects. The remove request further down is the exception and raises the count by one,
    // because the teardown depends on it.
    EXPECT_EQ(pnpCalls, recorder.count("Pnp"));
    EXPECT_EQ(1u, lower.count(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS));

    // A create is refused outright and, unlike a read, is not passed down: the stub below must not
    // see a handle being opened on a device that is going away.
    SentIrp &create = send(device, IRP_MJ_CREATE);
    EXPECT_EQ(STATUS_ACCESS_DENIED, create.status);
    EXPECT_EQ(0u, lower.count(IRP_MJ_CREATE));

    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(pnpCalls + 1, recorder.count("Pnp"));
    EXPECT_EQ(nullptr, driver->DeviceObject);
}

TEST_F(GateTest, ASecondCreateDuringTheFirstIsDenied)
{
    PDEVICE_OBJECT device = added();
    sendPnp(device, IRP_MN_START_DEVICE);
    SentIrp *nested = nullptr;
    recorder.onHandler = [&](PDEVICE_OBJECT dev, PIRP irp) {
        // The null check limits the hook to one nested create. If the gate ever let the nested one
        // in, the hook would otherwise call itself without end.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE && nested == nullptr)
            nested = &startIrp(dev, IRP_MJ_CREATE);
    };
    SentIrp &first = send(device, IRP_MJ_CREATE);
    ASSERT_NE(nullptr, nested);
    EXPECT_EQ(STATUS_SUCCESS, first.status);
    EXPECT_EQ(STATUS_ACCESS_DENIED, nested->status);
    // Only the outer create reached a handler; the nested one was turned away at the gate while
    // CreateInProgress was raised by the first.
    EXPECT_EQ(1u, handled(IRP_MJ_CREATE));
    // The refused create gave its raise back: the next one is let in.
    recorder.onHandler = nullptr;
    EXPECT_EQ(STATUS_SUCCESS, send(device, IRP_MJ_CREATE).status);
    EXPECT_EQ(0, GetDeviceContext(device)->CreateInProgress);
}

// PreRemove is a plain function pointer that cannot capture, so the request it starts is handed
// back to the test through this variable.
SentIrp *g_createDuringDestruction = nullptr;

VOID CreateFromPreRemove(PDEVICE_OBJECT device)
{
    // The fixture is reached through its static pointer for the same reason: the hook is given
    // only the device.
    g_createDuringDestruction = &StubBusTest::current_->startIrp(device, IRP_MJ_CREATE);
}

TEST_F(GateTest, ACreateDuringDestructionIsDenied)
{
    PDEVICE_OBJECT device = added();
    sendPnp(device, IRP_MN_START_DEVICE);
    g_createDuringDestruction = nullptr;
    // The pre-remove hook runs once destruction has begun.
    personality.PreRemove = CreateFromPreRemove;
    // The device was started and accepts creates until this removal, so the refusal can come only
    // from the destruction in progress, not from the hold before a start.
    sendPnp(device, IRP_MN_REMOVE_DEVICE);
    ASSERT_NE(nullptr, g_createDuringDestruction);
    EXPECT_EQ(STATUS_ACCESS_DENIED, g_createDuringDestruction->status);
    EXPECT_EQ(0u, handled(IRP_MJ_CREATE));
}

TEST_F(GateTest, AHeldIrpCancelledBeforeTheStartCompletesCancelledOnce)
{
    PDEVICE_OBJECT device = added();
    SentIrp &read = send(device, IRP_MJ_READ);
    ASSERT_EQ(STATUS_PENDING, read.returned);
    // Cancelling must take the request off the held queue as well as complete it. If it stayed
    // queued, the start below would replay a request that has already been completed.
    IoCancelIrp(read.irp);
    machine.runUntilIdle();
    EXPECT_TRUE(read.completed);
    EXPECT_EQ(STATUS_CANCELLED, read.status);
    sendPnp(device, IRP_MN_START_DEVICE);
    EXPECT_EQ(0u, handled(IRP_MJ_READ));
}

TEST_F(GateTest, AHeldIrpCancelledWhileOthersReplayCompletesCancelledOnce)
{
    PDEVICE_OBJECT device = added();
    SentIrp &first = send(device, IRP_MJ_READ);
    SentIrp &second = send(device, IRP_MJ_READ);
    recorder.onHandler = [&](PDEVICE_OBJECT, PIRP irp) {
        // The handler of the first read cancels the second while the replay is under way and the
        // second is still waiting its turn. The replay must then skip it, so the handler count
        // ends at 1 and not 2.
        if (irp == first.irp)
            IoCancelIrp(second.irp);
    };
    sendPnp(device, IRP_MN_START_DEVICE);
    EXPECT_EQ(STATUS_SUCCESS, first.status);
    EXPECT_TRUE(second.completed);
    EXPECT_EQ(STATUS_CANCELLED, second.status);
    EXPECT_EQ(1u, handled(IRP_MJ_READ));
}

TEST_F(GateTest, AnIrpCancelledBeforeItIsHeldIsCompletedCancelledAtOnce)
{
    PDEVICE_OBJECT device = added();
    // The request is built by hand because its Cancel flag has to be set before the driver sees
    // it, which the fixture's helpers offer no argument for.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_READ;
    stack->DeviceObject = device;
    irp->Cancel = TRUE;
    bool completed = false;
    NTSTATUS status = 0;
    // The finisher copies the status out before it frees the IRP. After the call below the test
    // may read only these copies, since the IRP no longer exists.
    io.setIrpFinisher(irp, [&](PIRP done) {
        completed = true;
        status = done->IoStatus.Status;
        IoFreeIrp(done);
    });
    // The call returns STATUS_CANCELLED and not STATUS_PENDING, so the request was completed on
    // the spot instead of being queued and then cancelled.
    EXPECT_EQ(STATUS_CANCELLED, IoCallDriver(device, irp));
    EXPECT_TRUE(completed);
    EXPECT_EQ(STATUS_CANCELLED, status);
}

TEST_F(GateTest, AtDispatchLevelAPoweredDownDeviceRefusesRequests)
{
    PDEVICE_OBJECT device = added();
    sendPnp(device, IRP_MN_START_DEVICE);
    // The state is written straight into the context, without a power request, so the device looks
    // powered down while it is otherwise started and accepting.
    GetDeviceContext(device)->CurrentDeviceState = PowerDeviceD3;
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_SHUTDOWN, IRP_MJ_CREATE}) {
        // The last argument sends the request at DISPATCH_LEVEL. Both conditions are needed for
        // the refusal: the read at the end meets the same D3 state at PASSIVE_LEVEL and is
        // handled.
        SentIrp &irp = startIrp(device, major, 0, {}, 0, true);
        machine.runUntilIdle();
        EXPECT_EQ(STATUS_DEVICE_NOT_READY, irp.status) << int(major);
        EXPECT_EQ(0u, handled(major));
        // The refused request is not passed down either, so it is completed by the gate itself.
        EXPECT_EQ(0u, lower.count(major));
    }
    // At PASSIVE_LEVEL the request is the driver's to handle.
    EXPECT_EQ(STATUS_SUCCESS, send(device, IRP_MJ_READ).status);
    EXPECT_EQ(1u, handled(IRP_MJ_READ));
}

TEST_F(GateTest, AnIrpWithTooFewStackLocationsIsRefused)
{
    PDEVICE_OBJECT device = added();
    sendPnp(device, IRP_MN_START_DEVICE);
    // The last argument is the number of stack locations. One leaves no room for the driver below,
    // so the gate refuses the request before the handler; two is enough for this stack.
    SentIrp &shortIrp = send(device, IRP_MJ_READ, 0, {}, 1);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, shortIrp.status);
    EXPECT_EQ(0u, handled(IRP_MJ_READ));
    EXPECT_EQ(STATUS_SUCCESS, send(device, IRP_MJ_READ, 0, {}, 2).status);
}

TEST_F(GateTest, AMajorWithoutHandlerGoesDown)
{
    DriverPersonality p = RecordingPersonality();
    p.FlushBuffers = nullptr;
    // SetUp has already loaded the full personality. Loading again puts one without a flush
    // handler in its place before the device is added.
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
    PDEVICE_OBJECT device = added();
    // No start is needed, because a flush is not among the majors held after AddDevice. It reaches
    // the gate's missing-handler path directly.
    send(device, IRP_MJ_FLUSH_BUFFERS);
    EXPECT_EQ(0u, handled(IRP_MJ_FLUSH_BUFFERS));
    EXPECT_EQ(1u, lower.count(IRP_MJ_FLUSH_BUFFERS));
}

TEST_F(GateTest, GetPortStatusIsNeverHeld)
{
    recorder.onDeviceAdded = [](PDEVICE_OBJECT dev) {
        // The mask has one bit per major. The PnP bit, 1 << 27 or 0x08000000, is cleared because
        // the start request must get through: if it were held too, nothing would ever release the
        // queue.
        GetDeviceContext(dev)->HoldMaskOverride = HOLD_MASK_ALL & ~(1u << IRP_MJ_PNP);
    };
    PDEVICE_OBJECT device = added();
    // Both requests have the same major and differ only in their control code, so the exemption
    // must be made by code. The port status query is handled at once, while the URB waits and
    // brings the count to 2 at the start.
    EXPECT_EQ(STATUS_SUCCESS,
              sendControl(device, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_GET_PORT_STATUS).status);
    EXPECT_EQ(STATUS_PENDING,
              sendControl(device, IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB).returned);
    EXPECT_EQ(1u, handled(IRP_MJ_INTERNAL_DEVICE_CONTROL));
    sendPnp(device, IRP_MN_START_DEVICE);
    EXPECT_EQ(2u, handled(IRP_MJ_INTERNAL_DEVICE_CONTROL));
}

TEST_F(GateTest, ACleanupMarkedForShutdownMovesTheSystemStateToShutdown)
{
    PDEVICE_OBJECT device = added();
    sendPnp(device, IRP_MN_START_DEVICE);
    send(device, IRP_MJ_CLEANUP, 0, [](PIO_STACK_LOCATION stack) {
        ULONG64 marker = 6;
        // The marker fills the first eight bytes of the stack location's Parameters. It is copied
        // in as raw bytes, so the width of the variable matters: a narrower type would leave part
        // of the field unset.
        memcpy(&stack->Parameters, &marker, sizeof(marker));
    });
    EXPECT_EQ((ULONG)SYSTEM_STATE_SHUTDOWN, GetDeviceContext(device)->CurrentSystemState);
    // The marked cleanup is not swallowed by the state change; it still reaches its handler.
    EXPECT_EQ(1u, handled(IRP_MJ_CLEANUP));
}

TEST_F(GateTest, CloseHoldsAReferenceOnTheDeviceWhileItsHandlerRuns)
{
    PDEVICE_OBJECT device = added();
    sendPnp(device, IRP_MN_START_DEVICE);
    // The counts are taken before, during and after the handler. The reference taken around it
    // keeps the device object alive even if closing the handle is what lets the device be
    // destroyed.
    LONG_PTR before = io.referenceCount(device);
    LONG_PTR during = 0;
    LONG inFlight = 0;
    recorder.onHandler = [&](PDEVICE_OBJECT dev, PIRP) {
        during = io.referenceCount(dev);
        inFlight = GetDeviceContext(dev)->InFlightCount;
    };
    send(device, IRP_MJ_CLOSE);
    EXPECT_EQ(before + 1, during);
    EXPECT_EQ(1, inFlight);
    EXPECT_EQ(before, io.referenceCount(device));
    EXPECT_EQ(0, GetDeviceContext(device)->InFlightCount);
}

TEST_F(GateTest, TheQuietEventIsClearWhileMoreThanOneRequestIsInFlight)
{
    PDEVICE_OBJECT device = added();
    DeviceContext *context = GetDeviceContext(device);
    // Acquire and release both return the new count. The event follows the step between one and
    // two: it is set at 1, clear at 2 and set again when the count falls back to 1.
    EXPECT_EQ(1, AcquireIoReference(context));
    EXPECT_EQ(1, KeReadStateEvent(&context->QuietEvent));
    EXPECT_EQ(2, AcquireIoReference(context));
    EXPECT_EQ(0, KeReadStateEvent(&context->QuietEvent));
    EXPECT_EQ(1, ReleaseIoReference(context));
    EXPECT_EQ(1, KeReadStateEvent(&context->QuietEvent));
    EXPECT_EQ(0, ReleaseIoReference(context));
    // A surplus release must not drive the count below zero, or the next acquire would return 0
    // and the drain would miscount the requests in flight.
    EXPECT_EQ(0, ReleaseIoReference(context)) << "a count of zero stays zero";
}

// A power IRP held before the start keeps no reference: whether it is
// replayed at the start or failed at removal, the counts end at zero and the
// removal's drain does not wait forever. Either way the driver lets the next
// power IRP start, once.
TEST_F(GateTest, AHeldPowerIrpLeavesNoReferenceBehind)
{
    // Each pass adds its own device and removes it at the end, so the second ending starts with
    // fresh counts on the same loaded driver.
    for (UCHAR ending : {IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL}) {
        recorder.onDeviceAdded = [](PDEVICE_OBJECT dev) {
            // Holds power requests alone: 1 << 22, or 0x00400000. PnP requests stay free to pass,
            // so the start or surprise removal that ends the hold can arrive.
            GetDeviceContext(dev)->HoldMaskOverride = 1u << IRP_MJ_POWER;
        };
        PDEVICE_OBJECT device = added();
        DeviceContext *context = GetDeviceContext(device);
        size_t before = lower.count(IRP_MJ_POWER, IRP_MN_SET_POWER);
        SentIrp &power = send(device, IRP_MJ_POWER, IRP_MN_SET_POWER, [](PIO_STACK_LOCATION stack) {
            stack->Parameters.Power.Type = DevicePowerState;
            stack->Parameters.Power.State.DeviceState = PowerDeviceD0;
        });
        EXPECT_EQ(STATUS_PENDING, power.returned);
        // Both counts are zero although the request is still pending. The gate gives its
        // references back when it queues a request, and the replay has to take them anew.
        EXPECT_EQ(0, context->InFlightCount);
        EXPECT_EQ(0, context->PendingPowerCount);

        sendPnp(device, ending);
        EXPECT_TRUE(power.completed);
        EXPECT_EQ(ending == IRP_MN_START_DEVICE ? STATUS_SUCCESS : STATUS_DELETE_PENDING, power.status);
        // A replayed request is seen once more by the stub below. One failed at the removal is
        // completed without going down, so the count there does not move.
        EXPECT_EQ(ending == IRP_MN_START_DEVICE ? before + 1 : before, lower.count(IRP_MJ_POWER, IRP_MN_SET_POWER));
        // The verifier counts the calls that let the next power request start, per request and
        // device. None would stall the power requests that follow; two would release one too many.
        EXPECT_EQ(1u, sim::IoVerifier::current().startNextPowerIrpCount(power.irp, device));
        EXPECT_EQ(0, context->InFlightCount);
        EXPECT_EQ(0, context->PendingPowerCount);
        // The remove request waits for the requests in flight, so its completion is a second proof
        // that no reference was left behind.
        EXPECT_TRUE(sendPnp(device, IRP_MN_REMOVE_DEVICE).completed);
    }
    EXPECT_EQ(0u, frameworkPoolBlocks());
}

TEST_F(GateTest, ThePowerGateGivesEveryPowerReferenceBack)
{
    PDEVICE_OBJECT device = added();
    sendPnp(device, IRP_MN_START_DEVICE);
    SentIrp &power = send(device, IRP_MJ_POWER, IRP_MN_SET_POWER, [](PIO_STACK_LOCATION stack) {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State.DeviceState = PowerDeviceD0;
    });
    DeviceContext *context = GetDeviceContext(device);
    // Both counts are back at zero once the request has gone down: the general in-flight count and
    // the separate one for power requests.
    EXPECT_EQ(0, context->InFlightCount);
    EXPECT_EQ(0, context->PendingPowerCount);
    EXPECT_EQ(1u, lower.count(IRP_MJ_POWER, IRP_MN_SET_POWER));
    EXPECT_EQ(1u, sim::IoVerifier::current().startNextPowerIrpCount(power.irp, device));
}

void SetDevicePowerD0(PIO_STACK_LOCATION stack)
{
    stack->Parameters.Power.Type = DevicePowerState;
    stack->Parameters.Power.State.DeviceState = PowerDeviceD0;
}

// A power IRP that never meets a power handler, because the device rejects
// requests or the personality has none, still goes down and lets the power
// manager send the next one, once.
TEST_F(GateTest, APowerIrpWithoutItsHandlerGoesDownAndStartsTheNext)
{
    // The two passes miss the handler for different reasons. With the handler present, the
    // surprise removal makes the device reject requests; without it, the device is started and
    // accepting but has nothing to call.
    for (bool withHandler : {true, false}) {
        DriverPersonality p = RecordingPersonality();
        if (!withHandler) {
            // The personality has two slots for power handlers. Both are cleared so that neither
            // can pick the request up.
            p.Power = nullptr;
            p.PowerLegacy = nullptr;
        }
        ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
        PDEVICE_OBJECT device = added();
        sendPnp(device, IRP_MN_START_DEVICE);
        if (withHandler)
            sendPnp(device, IRP_MN_SURPRISE_REMOVAL);
        // Counting from this point leaves out power requests that the start or the surprise
        // removal may have sent down.
        size_t before = lower.count(IRP_MJ_POWER, IRP_MN_SET_POWER);
        SentIrp &power = send(device, IRP_MJ_POWER, IRP_MN_SET_POWER, SetDevicePowerD0);
        EXPECT_TRUE(power.completed) << withHandler;
        EXPECT_EQ(before + 1, lower.count(IRP_MJ_POWER, IRP_MN_SET_POWER)) << withHandler;
        EXPECT_EQ(1u, sim::IoVerifier::current().startNextPowerIrpCount(power.irp, device)) << withHandler;
        EXPECT_EQ(0u, handled(IRP_MJ_POWER)) << withHandler;
        EXPECT_TRUE(sendPnp(device, IRP_MN_REMOVE_DEVICE).completed);
    }
}

// A power IRP the device refuses before any handler sees it lets the next
// one start all the same.
TEST_F(GateTest, ARefusedPowerIrpStartsTheNext)
{
    PDEVICE_OBJECT device = added();
    sendPnp(device, IRP_MN_START_DEVICE);
    // The single stack location makes the general request check fail, so this refusal comes before
    // any power handling.
    SentIrp &shortIrp = send(device, IRP_MJ_POWER, IRP_MN_SET_POWER, SetDevicePowerD0, 1);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, shortIrp.status);
    EXPECT_EQ(1u, sim::IoVerifier::current().startNextPowerIrpCount(shortIrp.irp, device));

    // The second refusal takes the other route: a powered-down device that is asked at
    // DISPATCH_LEVEL. Each early exit has to start the next power request by itself, because no
    // handler will do it.
    GetDeviceContext(device)->CurrentDeviceState = PowerDeviceD3;
    SentIrp &atDispatch = startIrp(device, IRP_MJ_POWER, IRP_MN_SET_POWER, SetDevicePowerD0, 0, true);
    machine.runUntilIdle();
    EXPECT_EQ(STATUS_DEVICE_NOT_READY, atDispatch.status);
    EXPECT_EQ(1u, sim::IoVerifier::current().startNextPowerIrpCount(atDispatch.irp, device));
    EXPECT_EQ(0u, lower.count(IRP_MJ_POWER, IRP_MN_SET_POWER));
    EXPECT_EQ(0u, handled(IRP_MJ_POWER));
}

// The power gate and the selective-suspend flag word. A power IRP that meets
// the device in its idle device state (selective suspend in progress) and
// would wake it marks the word with the woken bit and the system-power bit
// and does not count as waking; one that wakes a device that is not idle
// clears the woken bit again after its handler. The handler here notes the
// word it sees and goes on to the framework's power handler.
struct PowerFlagCase {
    const char *name;
    UCHAR minor;
    POWER_STATE_TYPE type;
    ULONG flagsBefore;
    // Selects the current device state: D2, equal to the idle state the test sets, or D0, in which
    // the device is not idle.
    bool inIdleDeviceState;
    ULONG idleState;               // of selective suspend; 0 = none
    DEVICE_POWER_STATE deviceWake; // the capabilities' DeviceWake
    // The word as it stands on entry to the handler, after the gate has marked it. Comparing it
    // with flagsAfter separates marks made before the handler from bits cleared after it.
    ULONG flagsInHandler;
    ULONG flagsAfter;
};

ULONG g_flagsInHandler = 0;

// Notes the flag word the handler finds for the test's own IRP; the device
// power IRP that the policy then requests passes the gate too.
NTSTATUS NotePowerFlags(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // All ones means that nothing has been noted yet. Zero would not do, since the inactive case
    // expects to see 0. If the handler never ran, the mark would stay and the comparison would
    // fail.
    if (g_flagsInHandler == 0xFFFFFFFF) {
        g_flagsInHandler = GetDeviceContext(DeviceObject)->SelectiveSuspendFlags;
    }
    // The request continues to the framework's handler, so the steps that follow the handler run
    // as they would without the note.
    return FrameworkPower(DeviceObject, Irp);
}

class PowerGateFlagTest : public StubBusTest, public ::testing::WithParamInterface<PowerFlagCase> {};

TEST_P(PowerGateFlagTest, MarksOrClearsTheFlagWordAsTheIrpWakesTheDevice)
{
    const PowerFlagCase &c = GetParam();
    DriverPersonality p = RecordingPersonality();
    p.Power = NotePowerFlags;
    ASSERT_EQ(STATUS_SUCCESS, loadDriver(p));
    PDEVICE_OBJECT device = addAndStart(createPdo());
    DeviceContext *context = GetDeviceContext(device);
    // The test writes through this pointer next, so a device without capabilities has to stop the
    // test here.
    ASSERT_NE(nullptr, context->Capabilities);
    // The system requests below ask for the S3 state, which this entry maps to D2. DeviceWake is
    // weighed against it: D2 lets the device wake from there, PowerDeviceMaximum does not.
    context->Capabilities->DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    context->Capabilities->DeviceWake = c.deviceWake;
    context->IdleDeviceState = PowerDeviceD2;
    context->CurrentDeviceState = c.inIdleDeviceState ? PowerDeviceD2 : PowerDeviceD0;
    context->IdleState = c.idleState;
    context->SelectiveSuspendFlags = c.flagsBefore;
    // Armed only after the start and the setup above, so a power request that passed during the
    // start cannot be mistaken for the test's own.
    g_flagsInHandler = 0xFFFFFFFF;

    SentIrp &power = send(device, IRP_MJ_POWER, c.minor, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.Power.Type = c.type;
        // The state is a union, so the type decides which member is meaningful: S3 for a system
        // request, D3 for a device request.
        if (c.type == SystemPowerState)
            stack->Parameters.Power.State.SystemState = PowerSystemSleeping3;
        else
            stack->Parameters.Power.State.DeviceState = PowerDeviceD3;
    });
    EXPECT_TRUE(power.completed);
    EXPECT_EQ(c.flagsInHandler, g_flagsInHandler);
    EXPECT_EQ(c.flagsAfter, context->SelectiveSuspendFlags);
    EXPECT_EQ(0, context->PendingPowerCount);
    // Selective suspend is over before the removal; nothing waits on it.
    context->SelectiveSuspendFlags = 0;
    context->CurrentDeviceState = PowerDeviceD0;
}

const ULONG ON = SS_FLAG_ARM_TIMER | SS_FLAG_ON;
const ULONG WOKEN = SS_FLAG_WOKEN;
const ULONG IN_SUSPEND = SS_FLAG_WOKEN | SS_FLAG_SYSTEM_POWER_IN_SUSPEND;
// The system power worker clears the in-suspend bit once the IRP goes down.
const ULONG AFTER_SUSPEND = SS_FLAG_WOKEN;
const ULONG SUSPENDED = 3;

// For the system set-power case the word starts as ON, with the device in D2, a nonzero idle state
// and DeviceWake at D2. The handler sees ON with the woken and system-power bits, and afterwards
// only the woken bit remains added. Changing one input, to no idle state or to a device request,
// leaves the word at ON throughout. Outside suspend, a query clears an earlier woken bit after the
// handler, while a system set-power keeps it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PowerGateFlagTest,
    ::testing::Values(PowerFlagCase{"inactive_word_is_left_alone", IRP_MN_QUERY_POWER, SystemPowerState, 0, true,
                                    SUSPENDED, PowerDeviceD2, 0, 0},
                      PowerFlagCase{"system_set_power_in_suspend_marks_the_word", IRP_MN_SET_POWER, SystemPowerState,
                                    ON, true, SUSPENDED, PowerDeviceD2, ON | IN_SUSPEND, ON | AFTER_SUSPEND},
                      PowerFlagCase{"query_power_in_suspend_marks_the_word", IRP_MN_QUERY_POWER, SystemPowerState, ON,
                                    true, SUSPENDED, PowerDeviceD2, ON | IN_SUSPEND, ON | AFTER_SUSPEND},
                      PowerFlagCase{"an_earlier_wake_keeps_the_word", IRP_MN_SET_POWER, SystemPowerState, ON | WOKEN,
                                    true, SUSPENDED, PowerDeviceD2, ON | WOKEN, ON | WOKEN},
                      PowerFlagCase{"query_power_outside_suspend_clears_the_woken_bit", IRP_MN_QUERY_POWER,
                                    SystemPowerState, ON | WOKEN, false, SUSPENDED, PowerDeviceD2, ON | WOKEN, ON},
                      PowerFlagCase{"system_set_power_outside_suspend_keeps_the_woken_bit", IRP_MN_SET_POWER,
                                    SystemPowerState, ON | WOKEN, false, SUSPENDED, PowerDeviceD2, ON | WOKEN,
                                    ON | WOKEN},
                      PowerFlagCase{"wake_state_deeper_than_the_sleep_state_does_not_wake", IRP_MN_SET_POWER,
                                    SystemPowerState, ON | WOKEN, true, SUSPENDED, PowerDeviceMaximum, ON | WOKEN,
                                    ON | WOKEN},
                      PowerFlagCase{"no_idle_state_does_not_wake", IRP_MN_SET_POWER, SystemPowerState, ON, true, 0,
                                    PowerDeviceD2, ON, ON},
                      PowerFlagCase{"device_set_power_does_not_wake", IRP_MN_SET_POWER, DevicePowerState, ON, true,
                                    SUSPENDED, PowerDeviceD2, ON, ON}),
    [](const ::testing::TestParamInfo<PowerFlagCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tq58::test
