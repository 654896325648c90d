// IoCallDriver and IoCompleteRequest: the order of completion routines, the
// device each one gets, STATUS_MORE_PROCESSING_REQUIRED and a later
// completion continuing the walk, PendingReturned, and the invoke-on flags.
#include "io_test_support.h"

namespace tq58::test {
namespace {

// Checks how an IRP travels down a device stack and how its completion walks back up. The tests
// build stacks from the bottom with addLayer, where a layer completes, forwards, skips or holds
// the IRP, and then compare the order and contents of completionLog. A held IRP is completed by
// the test itself, which separates the way down from the way up. Parameterised cases cover
// PendingReturned and the invoke-on flags, and the last group provokes misuse that the verifier
// has to report.
class IoCompletionTest : public IoTest {};

// C sets no routine, having nothing below it, so three layers give only two layer entries plus the
// originator's. A routine is stored in the location of the next lower driver but receives the
// device of the driver that set it.
TEST_F(IoCompletionTest, RoutinesRunBottomUpWithTheDeviceOfTheDriverThatSetThem)
{
    PDEVICE_OBJECT bottom = addLayer("C");
    PDEVICE_OBJECT middle = addLayer("B", bottom, LayerAction::Forward);
    PDEVICE_OBJECT top = addLayer("A", middle, LayerAction::Forward);
    ASSERT_EQ(top->StackSize, 3);

    PIRP irp = newIrp(top);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);

    ASSERT_EQ(loggedLayers(), (std::vector<std::string>{"B", "A", "test"}));
    EXPECT_EQ(completionLog()[0].device, middle);
    EXPECT_EQ(completionLog()[1].device, top);
    EXPECT_EQ(completionLog()[2].device, nullptr) << "the originator's routine has no device";
    // The finished walk leaves the IRP one past its topmost location, where it stood before the
    // first IoCallDriver.
    EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
    IoFreeIrp(irp);
}

TEST_F(IoCompletionTest, CallDriverRecordsTheDeviceInEachLocation)
{
    PDEVICE_OBJECT bottom = addLayer("C", nullptr, LayerAction::Hold);
    PDEVICE_OBJECT top = addLayer("A", bottom, LayerAction::Forward);
    PIRP irp = newIrp(top);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    // Locations are numbered from the bottom and used from the top: with two layers
    // CurrentLocation starts at 3, A gets 2 and C gets 1. Adding one to the current location
    // pointer therefore gives A's.
    EXPECT_EQ(irp->CurrentLocation, 1);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, bottom);
    EXPECT_EQ((IoGetCurrentIrpStackLocation(irp) + 1)->DeviceObject, top);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(loggedLayers(), (std::vector<std::string>{"A", "test"}));
    IoFreeIrp(irp);
}

TEST_F(IoCompletionTest, MoreProcessingRequiredStopsTheWalkUntilTheDriverCompletesAgain)
{
    PDEVICE_OBJECT bottom = addLayer("C");
    PDEVICE_OBJECT middle = addLayer("B", bottom, LayerAction::Forward);
    PDEVICE_OBJECT top = addLayer("A", middle, LayerAction::Forward);
    // The value B's routine returns to IoCompleteRequest; this one halts the walk and hands the
    // IRP back to B.
    layerOf(middle).completionResult = STATUS_MORE_PROCESSING_REQUIRED;

    PIRP irp = newIrp(top);
    IoCallDriver(top, irp);
    ASSERT_EQ(loggedLayers(), (std::vector<std::string>{"B"})) << "nothing above B runs yet";
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, middle) << "B's location is current again";

    // B finishes its work and completes the IRP itself: the walk goes on
    // from B's location, so B's own routine is not called again.
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ASSERT_EQ(loggedLayers(), (std::vector<std::string>{"B", "A", "test"}));
    EXPECT_EQ(irp->IoStatus.Status, STATUS_UNSUCCESSFUL);
    IoFreeIrp(irp);
}

TEST_F(IoCompletionTest, LocationsBelowAreClearedBeforeTheRoutineRuns)
{
    PDEVICE_OBJECT bottom = addLayer("C", nullptr, LayerAction::Hold);
    PDEVICE_OBJECT top = addLayer("A", bottom, LayerAction::Forward);
    PIRP irp = newIrp(top);
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = irp;
    IoCallDriver(top, irp);
    // Fetched while C still holds the IRP, since completion moves the current location up. The
    // pointer stays usable afterwards because the IRP's memory lives until IoFreeIrp.
    PIO_STACK_LOCATION lower = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(lower->Parameters.Others.Argument1, irp) << "copied down by A";
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(lower->Parameters.Others.Argument1, nullptr);
    EXPECT_EQ(lower->Control, 0);
    IoFreeIrp(irp);
}

// PendingReturned as each completion routine sees it.
struct PendingCase {
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
    const char *name;
    LayerAction middle;      // what B does with the IRP on its way down
    bool middlePropagates;   // B's routine marks its location pending
    bool expectAtTop;        // what the originator's routine sees
};

// IoTest already supplies the ::testing::Test base, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class IoPendingReturnedTest : public IoTest, public ::testing::WithParamInterface<PendingCase> {};

// Before each routine runs, PendingReturned is taken from the pending bit of the location just
// completed. A skipping layer has no location of its own, so C's mark goes straight to the
// originator, while a forwarding layer has to copy the mark into its own location.
TEST_P(IoPendingReturnedTest, PropagatesUpTheStack)
{
    const PendingCase &c = GetParam();
    PDEVICE_OBJECT bottom = addLayer("C", nullptr, LayerAction::Hold);
    PDEVICE_OBJECT middle = addLayer("B", bottom, c.middle);
    PDEVICE_OBJECT top = addLayer("A", middle, LayerAction::Skip);
    layerOf(middle).propagatePending = c.middlePropagates;

    PIRP irp = newIrp(top);
    ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);

    ASSERT_FALSE(completionLog().empty());
    // Only a forwarding B sets a completion routine, so only then does B appear in the log.
    if (c.middle == LayerAction::Forward) {
        ASSERT_EQ(loggedLayers(), (std::vector<std::string>{"B", "test"}));
        EXPECT_TRUE(completionLog()[0].pendingReturned) << "C marked its location pending";
    }
    EXPECT_EQ(bool(completionLog().back().pendingReturned), c.expectAtTop);
    IoFreeIrp(irp);
}

// In the last two cases B's routine sees C's mark. It repeats the mark in B's location in the
// first of them, so the originator sees TRUE, and omits it in the other, so the originator sees
// FALSE although IoCallDriver returned STATUS_PENDING.
INSTANTIATE_TEST_SUITE_P(Cases, IoPendingReturnedTest,
                         ::testing::Values(PendingCase{"SkippedLayersPassItOn", LayerAction::Skip, false, true},
                                           PendingCase{"RoutineThatMarksPending", LayerAction::Forward, true, true},
                                           PendingCase{"RoutineThatForgetsIt", LayerAction::Forward, false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// C completes inside its dispatch routine without marking the IRP pending, so there is no mark for
// A's routine to pass on.
TEST_F(IoCompletionTest, SynchronousCompletionLeavesPendingReturnedClear)
{
    PDEVICE_OBJECT bottom = addLayer("C");
    PDEVICE_OBJECT top = addLayer("A", bottom, LayerAction::Forward);
    PIRP irp = newIrp(top);
    IoCallDriver(top, irp);
    ASSERT_EQ(completionLog().size(), 2u);
    EXPECT_FALSE(completionLog()[0].pendingReturned);
    EXPECT_FALSE(completionLog()[1].pendingReturned);
    IoFreeIrp(irp);
}

// Whether a completion routine runs, for each combination that matters.
struct InvokeCase {
    const char *name;
    // The flags given to IoSetCompletionRoutine; one match is enough for the routine to run.
    bool onSuccess, onError, onCancel;
    NTSTATUS status;
    // Value for the IRP's Cancel flag, set independently of the completion status so that the two
    // can disagree.
    bool cancelled;
    bool expectCalled;
};

class IoInvokeOnTest : public IoTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(IoInvokeOnTest, RoutineRunsOnlyWhenItsFlagMatches)
{
    const InvokeCase &c = GetParam();
    PDEVICE_OBJECT device = addLayer("C");
    layerOf(device).completeStatus = c.status;
    // Allocated directly instead of through newIrp, because the test has to choose the invoke-on
    // flags itself.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_WRITE;
    IoSetCompletionRoutine(irp, originatorCompletion, nullptr, c.onSuccess, c.onError, c.onCancel);
    // Set by hand, since only the flag matters here and no cancel routine is involved.
    irp->Cancel = c.cancelled;
    IoCallDriver(device, irp);
    EXPECT_EQ(completionLog().size(), c.expectCalled ? 1u : 0u);
    EXPECT_EQ(irp->IoStatus.Status, c.status);
    IoFreeIrp(irp);
}

// Success means NT_SUCCESS, so the warning STATUS_BUFFER_OVERFLOW counts as an error. The cancel
// flag looks at irp->Cancel and not at the status: a cancelled IRP that succeeded still calls the
// routine, while STATUS_CANCELLED with Cancel clear does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IoInvokeOnTest,
    ::testing::Values(InvokeCase{"SuccessOnSuccess", true, false, false, STATUS_SUCCESS, false, true},
                      InvokeCase{"SuccessOnError", true, false, false, STATUS_UNSUCCESSFUL, false, false},
                      InvokeCase{"SuccessOnWarning", true, false, false, STATUS_BUFFER_OVERFLOW, false, false},
                      InvokeCase{"ErrorOnError", false, true, false, STATUS_UNSUCCESSFUL, false, true},
                      InvokeCase{"ErrorOnWarning", false, true, false, STATUS_BUFFER_OVERFLOW, false, true},
                      InvokeCase{"ErrorOnSuccess", false, true, false, STATUS_SUCCESS, false, false},
                      InvokeCase{"CancelOnCancelled", false, false, true, STATUS_CANCELLED, true, true},
                      InvokeCase{"CancelOnCancelledButSucceeded", false, false, true, STATUS_SUCCESS, true, true},
                      InvokeCase{"CancelOnPlainError", false, false, true, STATUS_CANCELLED, false, false},
                      InvokeCase{"NoFlags", false, false, false, STATUS_SUCCESS, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// This IRP belongs to the I/O manager, which signals the event, fills the status block and frees
// the IRP on completion. The test must not call IoFreeIrp, and the event, status block and output
// buffer must outlive the request.
TEST_F(IoCompletionTest, BuiltDeviceIoControlRequestCompletesThroughItsEventAndStatusBlock)
{
    PDEVICE_OBJECT device = addLayer("C", nullptr, LayerAction::Hold);
    uint8_t input[4] = {1, 2, 3, 4};
    uint8_t output[8] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, input, sizeof input, output, sizeof output, FALSE, &event,
                                             &iosb);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    EXPECT_EQ(next->MajorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, code);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);

    PIRP held = layerOf(device).held;
    // METHOD_BUFFERED uses one system buffer for both directions, as large as the longer of the
    // two, here 8 bytes. The reply therefore overwrites the input.
    auto *system = static_cast<uint8_t *>(held->AssociatedIrp.SystemBuffer);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system[3], 4) << "the input is in the system buffer";
    for (int i = 0; i < 6; ++i)
        system[i] = uint8_t(0x10 + i);
    held->IoStatus.Status = STATUS_SUCCESS;
    // Sets how much is copied back: bytes 0 to 5 arrive, so output[5] is 0x10 + 5 = 0x15 and
    // output[6] keeps its zero.
    held->IoStatus.Information = 6;
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    IoCompleteRequest(held, IO_NO_INCREMENT);

    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 6u);
    EXPECT_EQ(output[5], 0x15);
    EXPECT_EQ(output[6], 0) << "only Information bytes are copied back";
    EXPECT_EQ(objects().liveIrpCount(), 0u) << "the I/O manager frees the IRP";
}

TEST_F(IoCompletionTest, ForcedPendingResultReachesTheCallerLater)
{
    PDEVICE_OBJECT bottom = addLayer("C");
    PDEVICE_OBJECT top = addLayer("A", bottom, LayerAction::Forward);
    // Makes matching requests look asynchronous: IoCallDriver returns STATUS_PENDING and the
    // completion routines run later, even though the driver below finished at once.
    sim::IoObjects::ForcedPendingRule rule;
    rule.major = IRP_MJ_READ;
    rule.driver = "iotest";
    objects().addForcedPendingRule(rule);

    PIRP irp = newIrp(top);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING) << "C completed at once, but A's caller hears pending";
    EXPECT_TRUE(completionLog().empty());
    // The postponed completion needs simulated time to pass; until then the log stays empty.
    machine().advanceTime(std::chrono::milliseconds(2));
    ASSERT_EQ(loggedLayers(), (std::vector<std::string>{"A", "test"}));
    EXPECT_TRUE(completionLog()[0].pendingReturned);
    EXPECT_TRUE(completionLog()[1].pendingReturned) << "A's routine passed the pending mark on";
    IoFreeIrp(irp);

    // Other majors are left alone.
    PIRP write = newIrp(top, IRP_MJ_WRITE);
    EXPECT_EQ(IoCallDriver(top, write), STATUS_SUCCESS);
    // The log is cumulative: two entries from the read and two from the write.
    EXPECT_EQ(completionLog().size(), 4u);
    IoFreeIrp(write);
    objects().clearForcedPendingRules();
}

// --- Verifier checks ----------------------------------------------------------

class IoCompletionVerifierTest : public IoTest {};

// An IRP from IoAllocateIrp stays allocated after completion, so the second call meets a live but
// finished IRP. This is a different report from the one for a freed IRP in the next test.
TEST_F(IoCompletionVerifierTest, CompletingTwiceFails)
{
    PDEVICE_OBJECT device = addLayer("C", nullptr, LayerAction::Hold);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoCallDriver(device, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_TRUE(failsVerifier([&] { IoCompleteRequest(irp, IO_NO_INCREMENT); }, "completed twice"));
    IoFreeIrp(irp);
}

TEST_F(IoCompletionVerifierTest, CompletingAnIrpTheIoManagerAlreadyFreedFails)
{
    PDEVICE_OBJECT device = addLayer("C", nullptr, LayerAction::Hold);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_NEITHER, FILE_ANY_ACCESS), device,
                                             nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    IoCallDriver(device, irp);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The first completion already freed the IRP, so the pointer is stale here and no IoFreeIrp
    // follows.
    EXPECT_TRUE(failsVerifier([&] { IoCompleteRequest(irp, IO_NO_INCREMENT); }, "completed after it was freed"));
}

TEST_F(IoCompletionVerifierTest, CompletingWithACancelRoutineSetFails)
{
    PDEVICE_OBJECT device = addLayer("C", nullptr, LayerAction::Hold);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoCallDriver(device, irp);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
    EXPECT_TRUE(failsVerifier([&] { IoCompleteRequest(irp, IO_NO_INCREMENT); }, "cancel routine still set"));
    // The rejected call did not complete the IRP, so once the routine is cleared it can be
    // completed normally and freed.
    IoSetCancelRoutine(irp, nullptr);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

TEST_F(IoCompletionVerifierTest, SendingDownWithNoStackLocationLeftFails)
{
    PDEVICE_OBJECT bottom = addLayer("C");
    PDEVICE_OBJECT top = addLayer("A", bottom, LayerAction::Hold);
    // The stack needs two locations. A takes the only one, number 1, which leaves none for C.
    PIRP irp = IoAllocateIrp(1, FALSE); // one location short for this stack
    ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
    // A passes the IRP on from its own location, which is the last one.
    EXPECT_TRUE(failsVerifier([&] { IoCallDriver(bottom, irp); }, "no stack location left"));
    EXPECT_EQ(irp->CurrentLocation, 1) << "the IRP was not taken down";
    // The refused call left A's location current, so A can still complete the IRP from there.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

} // namespace
} // namespace tq58::test
