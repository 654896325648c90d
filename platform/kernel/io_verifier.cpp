// The I/O rules of the verifier: IRP completion, dispatch routine results,
// the owner's hands off an IRP a lower driver holds, and PoStartNextPowerIrp
// once per stack location.
#include "kernel/io_verifier.h"

#include <algorithm>
#include <cstdio>

#include "kernel/io_internal.h"
#include "kernel/io_objects.h"

namespace tq58::sim {

namespace {

// DPCs are no thread: dispatch calls made from one belong to "a DPC".
char dpcContext;

// The stack locations lie in memory right behind the IRP and are counted from 1, so location 3 is
// two entries past irp + 1. The range is not checked here; see holdsLocation.
PIO_STACK_LOCATION locationEntry(PIRP irp, CHAR location)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
}

// The range excludes its end: for begin 0x1000 and size 0x10, 0x100F is inside and 0x1010 is not.
bool within(const void *p, const void *begin, size_t size)
{
    auto *b = static_cast<const char *>(begin);
    return static_cast<const char *>(p) >= b && static_cast<const char *>(p) < b + size;
}

// An IRP nobody has sent yet stands at StackCount + 1, one past the last entry, so this is false
// for it and its location must not be read.
bool holdsLocation(PIRP irp, CHAR location)
{
    return location >= 1 && location <= irp->StackCount;
}

// The unsigned cast prints failure codes, which are negative, as eight hex digits; STATUS_PENDING
// becomes 0x00000103.
std::string statusText(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(status));
    return text;
}

std::string callerImage(const void *caller)
{
    std::string image = caller == nullptr ? std::string() : Pool::imageOwner(caller);
    return image.empty() ? "the kernel" : image;
}

} // namespace

IoVerifier::IoVerifier(Machine &machine) : machine_(machine)
{
    // The hook looks the verifier up again at each release instead of keeping this, and does
    // nothing while the machine has no such component.
    machine_.pool().addReleaseHook([&machine](const void *begin, size_t size) {
        if (machine.hasComponent<IoVerifier>())
            machine.component<IoVerifier>().forget(begin, size);
    });
}

IoVerifier::~IoVerifier() = default;

IoVerifier &IoVerifier::current()
{
    return Machine::current().component<IoVerifier>();
}

// Identifies who is running, so that DispatchCall can tell nested calls from concurrent ones. A
// DPC must not be taken for the thread it interrupted; all DPCs share one marker.
const void *IoVerifier::context() const
{
    if (machine_.scheduler().inDpc())
        return &dpcContext;
    return machine_.scheduler().currentThread();
}

// The pointer is checked against the known devices before DriverObject is read, so a report about
// a stale device shows its address instead of reading its memory.
std::string IoVerifier::deviceDriver(PDEVICE_OBJECT device) const
{
    if (device == nullptr)
        return "no driver";
    IoObjects &objects = machine_.component<IoObjects>();
    if (!objects.isDevice(device))
        return "the driver of " + io::describeAddress(device);
    std::string image = objects.driverImage(device->DriverObject);
    return image.empty() ? "the driver of device " + io::describeAddress(device) : image;
}

std::string IoVerifier::driverAt(PIRP irp, CHAR location) const
{
    if (!holdsLocation(irp, location))
        return "no driver";
    return deviceDriver(locationEntry(irp, location)->DeviceObject);
}

// Reads the packet, so the IRP's memory must still be live. Without a current location it falls
// back to StackCount, the first location a sender fills.
std::string IoVerifier::irpText(PIRP irp) const
{
    std::string text = io::describeIrp(irp);
    if (irp->StackCount <= 0)
        return text;
    // The current location's request, or the one its owner set up.
    CHAR location = holdsLocation(irp, irp->CurrentLocation) ? irp->CurrentLocation : irp->StackCount;
    return text + " (" + io::majorName(locationEntry(irp, location)->MajorFunction) + ")";
}

void IoVerifier::fail(const std::string &rule, PIRP irp, const std::string &who)
{
    machine_.verifier().fail(rule + ": " + irpText(irp) + ", " + who);
}

// The map is ordered by address, so the walk starts at the first IRP at or above begin and stops
// at the first one outside the block. Running dispatch calls are flagged before their state is
// erased, since they outlive it. powerStarts_ is left alone so that its counts can still be read.
void IoVerifier::forget(const void *begin, size_t size)
{
    for (auto it = irps_.lower_bound(begin); it != irps_.end() && within(it->first, begin, size);) {
        for (DispatchCall *call : it->second.calls)
            call->gone_ = true;
        it = irps_.erase(it);
    }
}

// ---------------------------------------------------------------------------
// The owner's side.

void IoVerifier::checkOwnerMayTouch(PIRP irp, const char *routine, const void *caller)
{
    // An IRP with no entry has not been sent since its initialisation, so its owner may touch it.
    auto it = irps_.find(irp);
    if (it == irps_.end() || !it->second.out)
        return;
    fail(std::string(routine) + " on an IRP that a lower driver still holds", irp,
         "called by " + callerImage(caller) + " while " + driverAt(irp, irp->CurrentLocation) +
             " holds it at stack location " + std::to_string(irp->CurrentLocation));
}

void IoVerifier::irpInitialised(PIRP irp)
{
    auto it = irps_.find(irp);
    if (it != irps_.end()) {
        // Dispatch routines of its earlier life can no longer be judged by it.
        for (DispatchCall *call : it->second.calls)
            call->gone_ = true;
        irps_.erase(it);
    }
    // An IRP allocated later at the same address must not inherit the old counts.
    powerStarts_.erase(irp);
}

void IoVerifier::irpSending(PIRP irp, PDEVICE_OBJECT target)
{
    CHAR from = irp->CurrentLocation;
    // With a StackCount of 3, a fresh IRP stands at 4; 5 or more means that the completion walk
    // ran off the top.
    if (from > irp->StackCount + 1)
        fail("IoCallDriver with an IRP whose completion has ended, without IoReuseIrp", irp,
             "sent to " + deviceDriver(target));
    // The first send creates the entry. While the IRP is out at location 3, two locations remain
    // below: a target of StackSize 2 passes as forwarding, one of StackSize 3 fails.
    IrpState &state = irps_[irp];
    // Forwarding leaves the target enough locations below the sender's; the
    // owner sending again while a driver holds the IRP deeper does not.
    if (state.out && from >= 1 && target->StackSize > from - 1)
        fail("IRP sent while a lower driver still holds it", irp,
             "sent to " + deviceDriver(target) + " while " + driverAt(irp, from) + " holds it at stack location " +
                 std::to_string(from));
    // Only the first send sets the owner's level; forwarding by lower drivers leaves it alone.
    // With a StackCount of 3 it is 4, or 3 if the sender took a location for itself.
    if (!state.out) {
        state.ownerLevel = from;
        state.out = true;
    }
}

// ---------------------------------------------------------------------------
// Dispatch routines.

IoVerifier::DispatchCall::DispatchCall(IoVerifier &verifier, PIRP irp, PDEVICE_OBJECT device)
    : verifier_(verifier), irp_(irp), device_(device), location_(irp->CurrentLocation), irql_(KeGetCurrentIrql()),
      context_(verifier.context()),
      markedOnArrival_((locationEntry(irp, location_)->Control & SL_PENDING_RETURNED) != 0)
{
    // The newest call in the same thread or DPC is the one this call was made from; calls
    // elsewhere on the same IRP are passed over. The search has to come before push_back, or the
    // call would find itself.
    auto &calls = verifier_.irps_[irp].calls;
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if ((*it)->context_ == context_) {
            outer_ = *it;
            break;
        }
    }
    calls.push_back(this);
}

IoVerifier::DispatchCall::~DispatchCall()
{
    if (gone_)
        return;
    auto it = verifier_.irps_.find(irp_);
    if (it == verifier_.irps_.end())
        return;
    auto &calls = it->second.calls;
    // Removed by value, as calls from different threads need not end in reverse order.
    calls.erase(std::remove(calls.begin(), calls.end(), this), calls.end());
}

// Has to run before the outer call's end, which reads the flag.
void IoVerifier::DispatchCall::callerGets(NTSTATUS status)
{
    if (outer_ != nullptr && status == STATUS_PENDING)
        outer_->lowerReturnedPending_ = true;
}

void IoVerifier::DispatchCall::end(NTSTATUS status)
{
    std::string who = "dispatch routine of " + verifier_.deviceDriver(device_);
    KIRQL irql = KeGetCurrentIrql();
    // The IRQL is checked even if the IRP is gone, because the check itself needs nothing from the
    // packet.
    if (irql != irql_) {
        std::string text =
            who + ", called at IRQL " + std::to_string(irql_) + ", returned at IRQL " + std::to_string(irql);
        // fail would read the freed packet through irpText, so this report goes straight to the
        // machine's verifier.
        if (gone_)
            verifier_.machine_.verifier().fail("dispatch routine returned at another IRQL than it was called at: " +
                                               io::describeIrp(irp_) + ", " + text);
        verifier_.fail("dispatch routine returned at another IRQL than it was called at", irp_, text);
    }
    if (gone_)
        return;
    // Once completion has passed the location, its present contents may have changed, so the mark
    // saved by locationCompleted counts instead.
    bool marked = walked_ ? markedWhenWalked_ : (locationEntry(irp_, location_)->Control & SL_PENDING_RETURNED) != 0;
    // A location marked on arrival was marked by the driver above, which
    // skipped its own: what this routine did to it cannot be told.
    if (marked && status != STATUS_PENDING && !markedOnArrival_)
        verifier_.fail("dispatch routine marked the IRP pending and returned another status than STATUS_PENDING", irp_,
                       who + " returned " + statusText(status));
    // A driver that returns the pending result of its own IoCallDriver passes here without a mark,
    // because callerGets set lowerReturnedPending_.
    if (!marked && status == STATUS_PENDING && !lowerReturnedPending_)
        verifier_.fail("dispatch routine returned STATUS_PENDING without marking the IRP pending", irp_, who);
}

// ---------------------------------------------------------------------------
// Completion.

void IoVerifier::checkCompletion(PIRP irp, const void *caller)
{
    CHAR location = irp->CurrentLocation;
    // With no current location there is no device to name, so the report uses the image that
    // contains the calling address.
    std::string who = holdsLocation(irp, location) ? driverAt(irp, location) : callerImage(caller);
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        fail("IoCompleteRequest above DISPATCH_LEVEL", irp, "completed by " + who + " at IRQL " + std::to_string(irql));
    if (irp->IoStatus.Status == STATUS_PENDING || irp->IoStatus.Status == NTSTATUS(-1))
        fail(std::string("IRP completed with IoStatus.Status ") +
                 (irp->IoStatus.Status == STATUS_PENDING ? "STATUS_PENDING" : "-1"),
             irp, "completed by " + who);
    // A driver still holds the IRP, which is the normal case; everything below ends in a failure.
    if (location <= irp->StackCount)
        return;
    auto it = irps_.find(irp);
    // With a StackCount of 3, location 5 means the walk ran to its end. Location 4 is ambiguous:
    // cameBack tells an IRP whose completion was stopped at its owner from one that was never
    // sent.
    bool cameBack = location > irp->StackCount + 1 || (it != irps_.end() && it->second.cameBack);
    if (cameBack)
        fail("IRP completed twice", irp, "completed again by " + who + " after its completion went back to its owner");
    fail("IRP completed while no driver holds it", irp, "completed by " + who + " before it was sent");
}

void IoVerifier::locationCompleted(PIRP irp, bool markedPending)
{
    auto it = irps_.find(irp);
    if (it == irps_.end())
        return;
    IrpState &state = it->second;
    // CurrentLocation has already moved up, so the location being left is one lower.
    CHAR location = CHAR(irp->CurrentLocation - 1);
    // Several calls can share a location when a driver skips its own. Those already walked keep
    // their first result.
    for (DispatchCall *call : state.calls) {
        if (call->location_ == location && !call->walked_) {
            call->walked_ = true;
            call->markedWhenWalked_ = markedPending;
        }
    }
    // With an owner level of 4, the IRP stays out while the walk reaches 2 and 3 and is back with
    // its owner at 4.
    if (state.out && irp->CurrentLocation >= state.ownerLevel) {
        state.out = false;
        state.cameBack = true;
    }
}

// ---------------------------------------------------------------------------
// PoStartNextPowerIrp.

void IoVerifier::startNextPowerIrp(PIRP irp)
{
    CHAR location = irp->CurrentLocation;
    PDEVICE_OBJECT device = holdsLocation(irp, location) ? locationEntry(irp, location)->DeviceObject : nullptr;
    auto &starts = powerStarts_[irp];
    // Location and device must both match, because a driver that skips its location leaves the
    // same number to the device below.
    for (PowerStart &start : starts) {
        if (start.location == location && start.device == device) {
            ++start.count;
            fail("PoStartNextPowerIrp called twice for one power IRP by one stack location", irp,
                 "by " + deviceDriver(device) + " at stack location " + std::to_string(location));
        }
    }
    starts.push_back(PowerStart{location, device, 1});
}

// The address serves only as a key and is never read, so a freed IRP can be asked about. A null
// device adds up the counts of all locations.
size_t IoVerifier::startNextPowerIrpCount(const void *irp, PDEVICE_OBJECT device) const
{
    auto it = powerStarts_.find(irp);
    if (it == powerStarts_.end())
        return 0;
    size_t count = 0;
    for (const PowerStart &start : it->second) {
        if (device == nullptr || start.device == device)
            count += start.count;
    }
    return count;
}

} // namespace tq58::sim
