// The verifier's I/O, pool, MDL, wait and spin-lock rules: for each rule a
// form that breaks it and sees the report, and the form the driver kit
// allows, which sees none.
#include <functional>

#include "io_test_support.h"
#include "kernel/io_verifier.h"

namespace tq58::test {
namespace {

// Pool tags are read low byte first: 0x54 'T', 0x51 'Q', 0x67 'g', 0x7A 'z'. The paged-pool
// allocation case expects 'TQgz' in its report, so tag and text must change together.
constexpr ULONG kTag = 0x7A675154; // "TQgz"

class VerifierRuleTest;

// One row of kCases. The report strings on IRPs stop at "IRP" because the address that follows
// differs from run to run; IoRuleReportTest checks that part.
struct RuleCase {
    const char *name;
    std::function<void(VerifierRuleTest &)> run;
    const char *report; // nullptr: the form is allowed
};

// The case bodies are free functions and lambdas, so they reach the helpers the fixture inherits
// through these public forwarders.
class VerifierRuleTest : public IoTest, public ::testing::WithParamInterface<RuleCase> {
public:
    PDEVICE_OBJECT layer(const std::string &name, PDEVICE_OBJECT below = nullptr,
                         LayerAction action = LayerAction::Complete)
    {
        return addLayer(name, below, action);
    }
    PIRP irpFor(PDEVICE_OBJECT top, UCHAR major = IRP_MJ_READ) { return newIrp(top, major); }
    // The table belongs to the driver object, not to a device, so one routine can serve several
    // layers, as powerDispatch does for A and C. Install it before the IRP is sent.
    void dispatchWith(UCHAR major, PDRIVER_DISPATCH routine) { driver_->MajorFunction[major] = routine; }
    sim::Machine &simMachine() { return machine(); }
    std::vector<std::string> completedLayers() const { return loggedLayers(); }
};

// Puts the IRQL back at the end of a scope, also when a report was thrown;
// given an IRQL, raises it there first.
class IrqlGuard {
public:
    IrqlGuard() : old_(KeGetCurrentIrql()) {}
    // KeRaiseIrql writes the IRQL it found to old_, so the destructor has the same value to go
    // back to as with the default constructor. raiseTo must not be below the current IRQL.
    explicit IrqlGuard(KIRQL raiseTo) { KeRaiseIrql(raiseTo, &old_); }
    ~IrqlGuard()
    {
        // After a routine that restored the IRQL itself there is nothing to lower, and the call is
        // skipped.
        if (KeGetCurrentIrql() != old_)
            KeLowerIrql(old_);
    }
    // A copy would hold the same old_ and lower the IRQL a second time, possibly in the middle of
    // another scope.
    IrqlGuard(const IrqlGuard &) = delete;
    IrqlGuard &operator=(const IrqlGuard &) = delete;

private:
    KIRQL old_;
};

// --- Dispatch routines the cases install -------------------------------------

NTSTATUS completeNow(PIRP irp, NTSTATUS status)
{
    // The status must be in the IRP before IoCompleteRequest, since completion routines read it
    // there.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter and does not read irp->IoStatus: once completed, the IRP belongs to
    // its owner, who may have freed it.
    return status;
}

// Called at PASSIVE_LEVEL, it returns at DISPATCH_LEVEL. The IRP itself is completed properly, so
// the IRQL is the one thing left to report; the guard in sendThrough lowers it again.
NTSTATUS returnsRaised(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return completeNow(irp, STATUS_SUCCESS);
}

// The allowed twin of returnsRaised: a routine may raise the IRQL and even complete the IRP there,
// as long as it is back at the old level when it returns.
NTSTATUS raisesAndLowers(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = completeNow(irp, STATUS_SUCCESS);
    KeLowerIrql(old);
    return status;
}

// The mark promises the caller STATUS_PENDING. Completing the IRP with success before returning
// does not lift that promise, so STATUS_SUCCESS is the wrong return value here.
NTSTATUS marksCompletesReturnsSuccess(PDEVICE_OBJECT, PIRP irp)
{
    IoMarkIrpPending(irp);
    completeNow(irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS marksCompletesReturnsPending(PDEVICE_OBJECT, PIRP irp)
{
    // The mark is set in the current stack location, so it has to come before the completion,
    // after which the IRP may not be touched.
    IoMarkIrpPending(irp);
    completeNow(irp, STATUS_SUCCESS);
    return STATUS_PENDING;
}

// Keeps the IRP in the layer and returns STATUS_PENDING, but leaves out IoMarkIrpPending, which is
// the broken half of the rule.
NTSTATUS holdsUnmarked(PDEVICE_OBJECT device, PIRP irp)
{
    layerOf(device).held = irp;
    return STATUS_PENDING;
}

// Power: a layer with a lower device starts the next power IRP and skips
// down; the bottom starts it (startsAtBottom times) and completes.
int startsAtBottom = 1;

NTSTATUS powerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Layer &layer = layerOf(device);
    if (layer.lower != nullptr) {
        // Comes before the skip, while the current stack location is still this driver's own.
        PoStartNextPowerIrp(irp);
        // The skip hands this same stack location to the lower driver. Two correct calls, one from
        // A and one from C, therefore come from one location, and a count by location alone would
        // report them.
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(layer.lower, irp);
    }
    // With startsAtBottom at 2, the second pass is the repeated call the rule reports; with 1,
    // each driver has called once.
    for (int i = 0; i < startsAtBottom; ++i)
        PoStartNextPowerIrp(irp);
    return completeNow(irp, STATUS_SUCCESS);
}

// The originator's routine returns STATUS_MORE_PROCESSING_REQUIRED: the IRP
// is back with the test, which may reuse or free it.
void completeHeld(PDEVICE_OBJECT holder, NTSTATUS status = STATUS_SUCCESS)
{
    PIRP irp = layerOf(holder).held;
    // Cleared before completing, so that held is non-null just while the layer has the IRP.
    // ownerTouches relies on this to see whether C received it again.
    layerOf(holder).held = nullptr;
    completeNow(irp, status);
}

// --- Completion --------------------------------------------------------------

void completeWithStatus(VerifierRuleTest &t, NTSTATUS status)
{
    // C holds the IRP, so the completion takes place outside a dispatch routine and the status
    // passed in is the only thing that varies. For STATUS_PENDING the report is thrown from
    // completeHeld and the lines after it do not run.
    PDEVICE_OBJECT c = t.layer("C", nullptr, LayerAction::Hold);
    PIRP irp = t.irpFor(c);
    ASSERT_EQ(IoCallDriver(c, irp), STATUS_PENDING);
    completeHeld(c, status);
    IoFreeIrp(irp);
}

void completeAtIrql(VerifierRuleTest &t, KIRQL irql)
{
    PDEVICE_OBJECT c = t.layer("C", nullptr, LayerAction::Hold);
    PIRP irp = t.irpFor(c);
    ASSERT_EQ(IoCallDriver(c, irp), STATUS_PENDING);
    // Raised only after the send, so that the completion alone runs at the tested IRQL.
    // DISPATCH_LEVEL is 2: a completion at 2 is allowed, one at 3 is reported.
    IrqlGuard raised(irql);
    completeHeld(c);
}

// C completes; the test's routine reclaims the IRP; C completes it again.
void completeAfterOwnerReclaimed(VerifierRuleTest &t)
{
    PDEVICE_OBJECT c = t.layer("C", nullptr, LayerAction::Hold);
    PIRP irp = t.irpFor(c);
    ASSERT_EQ(IoCallDriver(c, irp), STATUS_PENDING);
    completeNow(irp, STATUS_SUCCESS);
    // Shows that the first completion went all the way to the test's routine. From here no driver
    // holds the IRP, so the next completion is one too many.
    ASSERT_EQ(t.completedLayers(), (std::vector<std::string>{"test"}));
    completeNow(irp, STATUS_SUCCESS);
}

// B's routine reclaims the IRP; B completes it again, and the walk goes on.
void completeAfterMiddleReclaimed(VerifierRuleTest &t)
{
    PDEVICE_OBJECT c = t.layer("C", nullptr, LayerAction::Hold);
    PDEVICE_OBJECT b = t.layer("B", c, LayerAction::Forward);
    // B's routine stops the walk at B, which then owns the IRP again. That makes the second
    // completion below B's duty and not a double one.
    layerOf(b).completionResult = STATUS_MORE_PROCESSING_REQUIRED;
    PIRP irp = t.irpFor(b);
    ASSERT_EQ(IoCallDriver(b, irp), STATUS_PENDING);
    completeHeld(c);
    completeNow(irp, STATUS_SUCCESS);
    // B appears once: the second completion resumed above B and did not run its routine again. C
    // is absent because it set no completion routine.
    ASSERT_EQ(t.completedLayers(), (std::vector<std::string>{"B", "test"}));
    IoFreeIrp(irp);
}

// --- Dispatch routines -------------------------------------------------------

void sendThrough(VerifierRuleTest &t, PDRIVER_DISPATCH routine, NTSTATUS expected)
{
    t.dispatchWith(IRP_MJ_READ, routine);
    PDEVICE_OBJECT c = t.layer("C");
    PIRP irp = t.irpFor(c);
    IrqlGuard restore; // the routine may leave it raised
    EXPECT_EQ(IoCallDriver(c, irp), expected);
    IoFreeIrp(irp);
}

void holdUnmarked(VerifierRuleTest &t)
{
    t.dispatchWith(IRP_MJ_READ, holdsUnmarked);
    PDEVICE_OBJECT c = t.layer("C");
    PIRP irp = t.irpFor(c);
    // The return value is not checked, since this call is expected to end in a report.
    IoCallDriver(c, irp);
}

// A forwards to C, which holds the IRP marked pending; A returns C's
// STATUS_PENDING without marking its own location: its routine will.
void forwardLowerPending(VerifierRuleTest &t)
{
    PDEVICE_OBJECT c = t.layer("C", nullptr, LayerAction::Hold);
    PDEVICE_OBJECT a = t.layer("A", c, LayerAction::Forward);
    PIRP irp = t.irpFor(a);
    ASSERT_EQ(IoCallDriver(a, irp), STATUS_PENDING);
    completeHeld(c);
    // The last entry is the test's own routine. It sees the pending flag only if A's routine
    // passed C's mark on to A's location, which is what allows A to return STATUS_PENDING
    // unmarked.
    EXPECT_TRUE(completionLog().back().pendingReturned);
    IoFreeIrp(irp);
}

// --- The owner's hands off a held IRP ----------------------------------------

enum class OwnerAct { Reuse, Initialize, Send, Free };

void ownerActs(PIRP irp, PDEVICE_OBJECT top, OwnerAct act)
{
    switch (act) {
    case OwnerAct::Reuse:
        IoReuseIrp(irp, STATUS_SUCCESS);
        break;
    case OwnerAct::Initialize:
        // Size and StackCount are read from the IRP before the call starts, so they are still
        // valid although IoInitializeIrp then clears it.
        IoInitializeIrp(irp, irp->Size, irp->StackCount);
        break;
    case OwnerAct::Send:
        IoCallDriver(top, irp);
        break;
    case OwnerAct::Free:
        IoFreeIrp(irp);
        break;
    }
}

// A forwards to C (above D), which holds the IRP; the test acts on it before (held) or
// after C completed it and the test's routine reclaimed it.
void ownerTouches(VerifierRuleTest &t, OwnerAct act, bool held)
{
    // With held true, ownerActs is the step that reports. With held false the completion comes
    // first, and the same act must pass without a report.
    PDEVICE_OBJECT d = t.layer("D");
    PDEVICE_OBJECT c = t.layer("C", d, LayerAction::Hold);
    PDEVICE_OBJECT a = t.layer("A", c, LayerAction::Forward);
    PIRP irp = t.irpFor(a);
    ASSERT_EQ(IoCallDriver(a, irp), STATUS_PENDING);
    if (!held)
        completeHeld(c);
    // A second send needs no IoReuseIrp here: the test's routine stopped the walk before its end,
    // unlike in sendAfterTheWalkEnded.
    ownerActs(irp, a, act);
    if (act == OwnerAct::Free)
        return;
    // The second send went through A to C, which holds the IRP again. It must be completed before
    // IoFreeIrp, or the free would break the rule on held IRPs.
    if (act == OwnerAct::Send && layerOf(c).held != nullptr)
        completeHeld(c);
    IoFreeIrp(irp);
}

// An IRP without the test's completion routine: its walk ends at the top.
// Sending it again needs IoReuseIrp first.
void sendAfterTheWalkEnded(VerifierRuleTest &t, bool reuse)
{
    PDEVICE_OBJECT c = t.layer("C");
    PIRP irp = IoAllocateIrp(c->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    ASSERT_EQ(IoCallDriver(c, irp), STATUS_SUCCESS);
    if (reuse) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        // IoReuseIrp initializes the IRP afresh, stack locations included, so the major function
        // has to be set again.
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    }
    // Without the reuse this is the call that is reported; with it, the IRP makes a full second
    // trip.
    EXPECT_EQ(IoCallDriver(c, irp), STATUS_SUCCESS);
    IoFreeIrp(irp);
}

// C holds the IRP and passes it on to D later, outside its dispatch routine.
void holderPassesItOnLater(VerifierRuleTest &t)
{
    PDEVICE_OBJECT d = t.layer("D");
    PDEVICE_OBJECT c = t.layer("C", d, LayerAction::Hold);
    PDEVICE_OBJECT a = t.layer("A", c, LayerAction::Forward);
    PIRP irp = t.irpFor(a);
    ASSERT_EQ(IoCallDriver(a, irp), STATUS_PENDING);
    PIRP held = layerOf(c).held;
    layerOf(c).held = nullptr;
    // The skip lets D run in C's stack location, which also stores the completion routine A set.
    // That routine therefore still runs when D completes, and the log reads A, then test.
    IoSkipCurrentIrpStackLocation(held);
    EXPECT_EQ(IoCallDriver(d, held), STATUS_SUCCESS);
    ASSERT_EQ(t.completedLayers(), (std::vector<std::string>{"A", "test"}));
    IoFreeIrp(irp);
}

// --- PoStartNextPowerIrp -----------------------------------------------------

void startNextPowerIrp(VerifierRuleTest &t, int bottomCalls)
{
    // The count is a global that powerDispatch reads, so it is set on each run, before the send,
    // and nothing carries over from another case.
    startsAtBottom = bottomCalls;
    t.dispatchWith(IRP_MJ_POWER, powerDispatch);
    PDEVICE_OBJECT c = t.layer("C");
    PDEVICE_OBJECT a = t.layer("A", c);
    PIRP irp = t.irpFor(a, IRP_MJ_POWER);
    IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_SET_POWER;
    // With bottomCalls at 2 the report comes from inside this call, so the counts below are
    // checked only in the allowed case.
    EXPECT_EQ(PoCallDriver(a, irp), STATUS_SUCCESS);
    auto &rules = sim::IoVerifier::current();
    EXPECT_EQ(rules.startNextPowerIrpCount(irp, a), 1u);
    EXPECT_EQ(rules.startNextPowerIrpCount(irp, c), 1u) << "one call per driver, though both share a location";
    IoFreeIrp(irp);
    // The total over both drivers: 1 from A plus 1 from C.
    EXPECT_EQ(rules.startNextPowerIrpCount(irp), 2u) << "the count outlives the IRP";
}

// --- Pool and MDLs -----------------------------------------------------------

void poolAt(KIRQL irql, POOL_TYPE type, bool allocateRaised)
{
    void *block = nullptr;
    // The block is allocated before the raise when the free is under test; otherwise the
    // allocation itself would be reported first.
    if (!allocateRaised)
        block = ExAllocatePoolWithTag(type, 32, kTag);
    IrqlGuard raised(irql);
    if (allocateRaised)
        block = ExAllocatePoolWithTag(type, 32, kTag);
    // Runs under the guard on both paths. In the allowed cases this also checks that freeing at
    // the given IRQL draws no report.
    ExFreePoolWithTag(block, kTag);
}

void pagedPoolInADpc(VerifierRuleTest &t)
{
    KDPC dpc;
    // A DPC routine runs at DISPATCH_LEVEL, so no guard is needed. The inner allocation is
    // evaluated before ExFreePool, which is why the case expects the allocation report and not the
    // one for freeing.
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) { ExFreePool(ExAllocatePoolWithTag(PagedPool, 8, kTag)); }, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
}

// Page-aligned, so the 64 bytes the MDL describes from the start lie within one page.
alignas(PAGE_SIZE) uint8_t mdlBuffer[2 * PAGE_SIZE];

enum class MdlUse { LockTwice, LockNonPaged, UnlockTwice, LockUnlockLockUnlock };

void useMdl(MdlUse use)
{
    PMDL mdl = IoAllocateMdl(mdlBuffer, 64, FALSE, FALSE, nullptr);
    // Frees the MDL from a destructor because a report leaves the switch by an exception and would
    // jump over a plain IoFreeMdl at the end.
    struct Free {
        PMDL mdl;
        ~Free() { IoFreeMdl(mdl); }
    } free{mdl};
    switch (use) {
    case MdlUse::LockTwice:
        MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
        MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
        break;
    case MdlUse::LockNonPaged:
        // Marks the MDL as describing nonpaged pool, whose pages are always resident, so the lock
        // that follows is the broken step.
        MmBuildMdlForNonPagedPool(mdl);
        MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
        break;
    case MdlUse::UnlockTwice:
        MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
        MmUnlockPages(mdl);
        MmUnlockPages(mdl);
        break;
    case MdlUse::LockUnlockLockUnlock:
        // Two rounds are needed: the second lock passes only if the unlock before it ended the
        // locked state, in contrast to LockTwice.
        for (int i = 0; i < 2; ++i) {
            MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
            MmUnlockPages(mdl);
        }
        break;
    }
}

// --- Waits and spin locks ----------------------------------------------------

// A thread at APC_LEVEL waits for an event that another thread sets later
// (with a time-out, or none), or delays.
enum class ApcWait { Timeout, NoTimeout, Delay };

void waitAtApcLevel(VerifierRuleTest &t, ApcWait kind)
{
    // Static because the setter's lambda captures nothing and runs on another thread. Being shared
    // by the three cases, it is initialized again on each call.
    static KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    sim::Machine &machine = t.simMachine();
    machine.spawnThread("setter", [] {
        // 10 ms is well inside the 1 s time-out, so the timed wait ends with STATUS_SUCCESS and
        // not STATUS_TIMEOUT.
        LARGE_INTEGER delay = relativeTime(10ms);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    LARGE_INTEGER timeout = relativeTime(1s);
    switch (kind) {
    case ApcWait::Timeout:
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        break;
    case ApcWait::NoTimeout:
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        break;
    case ApcWait::Delay:
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &timeout), STATUS_SUCCESS);
        // The setter signals at about 10 ms; a delay wrongly ended by it would leave the clock far
        // below 1 s.
        EXPECT_GE(machine.now(), Duration(1s)) << "the event does not end a delay";
        break;
    }
    // A thread that blocked must resume at the IRQL it waited at, not at PASSIVE_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(old);
    // Lets the setter run to its end before the case is over.
    machine.runUntilIdle();
}

// Nothing sets the event. A zero time-out is a poll that returns STATUS_TIMEOUT at once, while one
// second or no time-out would have to block, which is not allowed at DISPATCH_LEVEL.
void waitAtDispatchLevel(const LARGE_INTEGER *timeout)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IrqlGuard raised(DISPATCH_LEVEL);
    // KeWaitForSingleObject takes a pointer to a non-const time-out, so the constant is copied. A
    // null pointer must still be passed as null: it means wait without limit, whereas the zero in
    // copy would mean poll.
    LARGE_INTEGER copy = timeout == nullptr ? LARGE_INTEGER{} : *timeout;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, timeout == nullptr ? nullptr : &copy),
              STATUS_TIMEOUT);
}

void spinLockAtDpcLevelAt(KIRQL irql)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    IrqlGuard raised(irql);
    // This routine does not raise the IRQL itself but relies on the caller being at DISPATCH_LEVEL
    // or above. So 2 and HIGH_LEVEL pass, and APC_LEVEL, 1, is reported.
    KeAcquireSpinLockAtDpcLevel(&lock);
    KeReleaseSpinLockFromDpcLevel(&lock);
}

const LARGE_INTEGER kZero{};
const LARGE_INTEGER kOneSecond = relativeTime(1s);

const RuleCase kCases[] = {
    // Completion.
    {"CompletionWithPendingStatus", [](auto &t) { completeWithStatus(t, STATUS_PENDING); },
     "IRP completed with IoStatus.Status STATUS_PENDING: IRP"},
    {"CompletionWithFinalStatus", [](auto &t) { completeWithStatus(t, STATUS_CANCELLED); }, nullptr},
    {"CompletionAboveDispatchLevel", [](auto &t) { completeAtIrql(t, DISPATCH_LEVEL + 1); },
     "IoCompleteRequest above DISPATCH_LEVEL: IRP"},
    {"CompletionAtDispatchLevel", [](auto &t) { completeAtIrql(t, DISPATCH_LEVEL); }, nullptr},
    {"CompletionAgainAfterTheOwnerReclaimedIt", completeAfterOwnerReclaimed, "IRP completed twice: IRP"},
    {"CompletionGoesOnAfterAMiddleDriverReclaimedIt", completeAfterMiddleReclaimed, nullptr},
    // Dispatch routines.
    {"DispatchReturnsAtAnotherIrql", [](auto &t) { sendThrough(t, returnsRaised, STATUS_SUCCESS); },
     "dispatch routine returned at another IRQL than it was called at: IRP"},
    {"DispatchRestoresItsIrql", [](auto &t) { sendThrough(t, raisesAndLowers, STATUS_SUCCESS); }, nullptr},
    {"MarkedPendingButReturnsSuccess", [](auto &t) { sendThrough(t, marksCompletesReturnsSuccess, STATUS_SUCCESS); },
     "dispatch routine marked the IRP pending and returned another status than STATUS_PENDING: IRP"},
    {"MarkedPendingAndReturnsPending", [](auto &t) { sendThrough(t, marksCompletesReturnsPending, STATUS_PENDING); },
     nullptr},
    {"ReturnsPendingUnmarked", holdUnmarked,
     "dispatch routine returned STATUS_PENDING without marking the IRP pending: IRP"},
    {"ReturnsTheLowerDriversPending", forwardLowerPending, nullptr},
    // The owner and a held IRP.
    {"ReuseWhileHeld", [](auto &t) { ownerTouches(t, OwnerAct::Reuse, true); },
     "IoReuseIrp on an IRP that a lower driver still holds: IRP"},
    {"ReuseAfterCompletion", [](auto &t) { ownerTouches(t, OwnerAct::Reuse, false); }, nullptr},
    {"InitializeWhileHeld", [](auto &t) { ownerTouches(t, OwnerAct::Initialize, true); },
     "IoInitializeIrp on an IRP that a lower driver still holds: IRP"},
    {"InitializeAfterCompletion", [](auto &t) { ownerTouches(t, OwnerAct::Initialize, false); }, nullptr},
    {"SendWhileHeld", [](auto &t) { ownerTouches(t, OwnerAct::Send, true); },
     "IRP sent while a lower driver still holds it: IRP"},
    {"SendAgainAfterCompletion", [](auto &t) { ownerTouches(t, OwnerAct::Send, false); }, nullptr},
    {"FreeWhileHeld", [](auto &t) { ownerTouches(t, OwnerAct::Free, true); },
     "IoFreeIrp on an IRP that a lower driver still holds: IRP"},
    {"FreeAfterCompletion", [](auto &t) { ownerTouches(t, OwnerAct::Free, false); }, nullptr},
    {"HolderPassesItOnLater", holderPassesItOnLater, nullptr},
    {"SendAfterTheWalkEnded", [](auto &t) { sendAfterTheWalkEnded(t, false); },
     "IoCallDriver with an IRP whose completion has ended, without IoReuseIrp: IRP"},
    {"SendAfterTheWalkEndedAndIoReuseIrp", [](auto &t) { sendAfterTheWalkEnded(t, true); }, nullptr},
    // Power.
    {"PoStartNextPowerIrpTwiceFromOneLocation", [](auto &t) { startNextPowerIrp(t, 2); },
     "PoStartNextPowerIrp called twice for one power IRP by one stack location: IRP"},
    {"PoStartNextPowerIrpOncePerDriver", [](auto &t) { startNextPowerIrp(t, 1); }, nullptr},
    // Pool.
    {"PagedPoolAllocatedAtDispatchLevel", [](auto &) { poolAt(DISPATCH_LEVEL, PagedPool, true); },
     "paged pool allocated at DISPATCH_LEVEL or above: 'TQgz', 32 bytes"},
    {"PagedPoolFreedAtDispatchLevel", [](auto &) { poolAt(DISPATCH_LEVEL, PagedPool, false); },
     "paged pool freed at DISPATCH_LEVEL or above"},
    {"PagedPoolInADpc", pagedPoolInADpc, "paged pool allocated at DISPATCH_LEVEL or above"},
    {"PagedPoolAtApcLevel", [](auto &) { poolAt(APC_LEVEL, PagedPoolCacheAligned, true); }, nullptr},
    {"NonPagedPoolAtDispatchLevel", [](auto &) { poolAt(DISPATCH_LEVEL, NonPagedPoolNx, true); }, nullptr},
    // MDLs.
    {"ProbeAndLockALockedMdl", [](auto &) { useMdl(MdlUse::LockTwice); },
     "MmProbeAndLockPages on an MDL whose pages are locked already: MDL"},
    {"ProbeAndLockANonPagedPoolMdl", [](auto &) { useMdl(MdlUse::LockNonPaged); },
     "MmProbeAndLockPages on an MDL that describes nonpaged pool"},
    {"UnlockTwice", [](auto &) { useMdl(MdlUse::UnlockTwice); }, "MmUnlockPages on an MDL whose pages are not locked"},
    {"LockAndUnlockInTurn", [](auto &) { useMdl(MdlUse::LockUnlockLockUnlock); }, nullptr},
    // Waits.
    {"WaitWithTimeOutAtApcLevel", [](auto &t) { waitAtApcLevel(t, ApcWait::Timeout); }, nullptr},
    {"WaitWithoutTimeOutAtApcLevel", [](auto &t) { waitAtApcLevel(t, ApcWait::NoTimeout); }, nullptr},
    {"DelayAtApcLevel", [](auto &t) { waitAtApcLevel(t, ApcWait::Delay); }, nullptr},
    {"PollAtDispatchLevel", [](auto &) { waitAtDispatchLevel(&kZero); }, nullptr},
    {"WaitWithTimeOutAtDispatchLevel", [](auto &) { waitAtDispatchLevel(&kOneSecond); },
     "KeWaitForSingleObject blocks at IRQL 2"},
    {"WaitWithoutTimeOutAtDispatchLevel", [](auto &) { waitAtDispatchLevel(nullptr); },
     "KeWaitForSingleObject blocks at IRQL 2"},
    // Spin locks.
    {"AtDpcLevelRoutinesAtDispatchLevel", [](auto &) { spinLockAtDpcLevelAt(DISPATCH_LEVEL); }, nullptr},
    {"AtDpcLevelRoutinesAboveDispatchLevel", [](auto &) { spinLockAtDpcLevelAt(HIGH_LEVEL); }, nullptr},
    {"AtDpcLevelRoutinesBelowDispatchLevel", [](auto &) { spinLockAtDpcLevelAt(APC_LEVEL); },
     "KeAcquireSpinLockAtDpcLevel at IRQL 1"},
};

TEST_P(VerifierRuleTest, ReportsExactlyTheBrokenForm)
{
    const RuleCase &c = GetParam();
    if (c.report != nullptr) {
        // Passes only if the case is reported with the expected text; a case that runs through
        // without a report fails the test.
        EXPECT_TRUE(failsVerifier([&] { c.run(*this); }, c.report));
        // Shows that the guards in the case lowered the IRQL while the exception unwound.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        return;
    }
    try {
        // An ASSERT that fails inside the case returns only from the case's own function, so the
        // checks below still run.
        c.run(*this);
    } catch (const sim::VerifierFailure &failure) {
        FAIL() << "allowed form reported:\n" << failure.what();
    }
    // Also looks at the recorded failures, so a report that did not arrive here as an exception
    // still fails the test.
    EXPECT_TRUE(machine().verifier().failures().empty());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The case name becomes part of the test name, so it must be unique in kCases and consist of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Rules, VerifierRuleTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

class IoRuleReportTest : public IoTest {};

TEST_F(IoRuleReportTest, NamesTheRuleTheIrpAndTheDriver)
{
    PDEVICE_OBJECT c = addLayer("C", nullptr, LayerAction::Hold);
    PIRP irp = newIrp(c, IRP_MJ_WRITE);
    ASSERT_EQ(IoCallDriver(c, irp), STATUS_PENDING);
    // Breaks the pending-status rule on purpose, as an easy way to get a report whose details can
    // be compared.
    irp->IoStatus.Status = STATUS_PENDING;
    char address[32];
    // The address is known only at run time, so the expected text is put together here and must
    // use the same pointer format as the report.
    snprintf(address, sizeof address, "%p", static_cast<void *>(irp));
    EXPECT_TRUE(failsVerifier([&] { IoCompleteRequest(irp, IO_NO_INCREMENT); },
                              std::string("IRP ") + address + " (IRP_MJ_WRITE), completed by iotest"));
    // The reported call did not complete the IRP. It gets a final status and a proper completion,
    // since freeing it while C still holds it would be reported too.
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

} // namespace
} // namespace tq58::test
