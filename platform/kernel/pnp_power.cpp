// The system power sequences of the power manager, on the PnP manager's
// thread (Windows serialises them with Plug and Play the same way): sleep,
// hibernate and shutdown with their queries, a veto's undo, and the resume.
#include <memory>

#include "kernel/io_objects.h"
#include "kernel/pnp_internal.h"
#include "kernel/power_log.h"
#include "kernel/verifier.h"

namespace tq58::sim {

namespace {

// One system power IRP sent to a stack and not yet waited for.
struct SystemPowerIrp {
    PnpDevice *device = nullptr;
    // IoGetAttachedDeviceReference took a reference on it, which waitForSystemPowerIrp drops, so
    // each record sent has to be waited for once.
    PDEVICE_OBJECT top = nullptr;
    PIRP irp = nullptr;
    KEVENT done{};
    NTSTATUS status = STATUS_NOT_SUPPORTED;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion here, so the IRP
// stays with the sender and waitForSystemPowerIrp can free it.
NTSTATUS systemPowerIrpDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *sent = static_cast<SystemPowerIrp *>(context);
    // Copied before the event is set: after that the waiter may free both the IRP and this record.
    sent->status = irp->IoStatus.Status;
    KeSetEvent(&sent->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Returns without waiting, which lets resume have many IRPs under way. The completion routine
// holds the record's address, so the caller must keep it until waitForSystemPowerIrp has returned.
std::unique_ptr<SystemPowerIrp> sendSystemPowerIrp(Machine &machine, PnpDevice &device, UCHAR minor,
                                                   SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    auto sent = std::make_unique<SystemPowerIrp>();
    sent->device = &device;
    KeInitializeEvent(&sent->done, NotificationEvent, FALSE);
    sent->top = IoGetAttachedDeviceReference(device.info.pdo);
    sent->irp = IoAllocateIrp(sent->top->StackSize, FALSE);
    if (sent->irp == nullptr) {
        // The event is set by hand, so the later wait ends at once, drops the device reference and
        // returns this status; for a query that counts as a veto.
        sent->status = STATUS_INSUFFICIENT_RESOURCES;
        KeSetEvent(&sent->done, IO_NO_INCREMENT, FALSE);
        return sent;
    }
    // A query that the stack completes without setting a status therefore fails and counts as a
    // veto.
    sent->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(sent->irp);
    stack->MajorFunction = IRP_MJ_POWER;
    stack->MinorFunction = minor;
    stack->Parameters.Power.Type = SystemPowerState;
    stack->Parameters.Power.State.SystemState = state;
    stack->Parameters.Power.ShutdownType = action;
    // The three TRUE values call the routine on success, error and cancellation; without one of
    // them the wait could go on for ever.
    IoSetCompletionRoutine(sent->irp, systemPowerIrpDone, sent.get(), TRUE, TRUE, TRUE);
    POWER_STATE logged;
    logged.SystemState = state;
    machine.component<PowerLog>().record(sent->top, minor, SystemPowerState, logged);
    IoCallDriver(sent->top, sent->irp);
    return sent;
}

// Waits for the IRP; one that takes longer than the watchdog allows is
// reported, and the wait goes on.
NTSTATUS waitForSystemPowerIrp(Machine &machine, SystemPowerIrp &sent)
{
    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns: a watchdog of 2 s is 2,000,000,000 ns
    // and becomes -20,000,000.
    timeout.QuadPart =
        -std::chrono::duration_cast<std::chrono::nanoseconds>(machine.component<PowerLog>().watchdog()).count() / 100;
    if (KeWaitForSingleObject(&sent.done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(sent.irp);
        machine.verifier().report("power watchdog: " + sent.device->logName + " " +
                                  powerMinorName(stack->MinorFunction) + " has not completed");
        // No time limit: leaving now would free a record that the completion routine still has to
        // write to.
        KeWaitForSingleObject(&sent.done, Executive, KernelMode, FALSE, nullptr);
    }
    if (sent.irp != nullptr)
        IoFreeIrp(sent.irp);
    ObDereferenceObject(sent.top);
    return sent.status;
}

NTSTATUS sendAndWait(Machine &machine, PnpDevice &device, UCHAR minor, SYSTEM_POWER_STATE state, POWER_ACTION action)
{
    auto sent = sendSystemPowerIrp(machine, device, minor, state, action);
    return waitForSystemPowerIrp(machine, *sent);
}

bool takesPart(const PnpDevice &device)
{
    return device.info.pdo != nullptr && device.node != nullptr && device.info.present &&
           device.info.state != PnpDeviceState::Removed && device.info.state != PnpDeviceState::SurpriseRemoved &&
           device.info.state != PnpDeviceState::Refused;
}

// A device that takes no part is left out, but its children are still visited. A root with
// children A and B, where A has child A1, gives A1, A, B, root.
void collectChildrenFirst(PnpDevice &device, std::vector<PnpDevice *> &order)
{
    for (PnpDevice *child : device.children)
        collectChildrenFirst(*child, order);
    if (takesPart(device))
        order.push_back(&device);
}

// Sends S0 to the stacks, parents first, all before waiting for any.
void resume(Machine &machine, const std::vector<PnpDevice *> &childrenFirst)
{
    std::vector<std::unique_ptr<SystemPowerIrp>> sent;
    for (auto it = childrenFirst.rbegin(); it != childrenFirst.rend(); ++it)
        sent.push_back(sendSystemPowerIrp(machine, **it, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone));
    for (auto &irp : sent)
        waitForSystemPowerIrp(machine, *irp);
}

} // namespace

std::vector<PnpDevice *> PnpManager::State::powerOrder() const
{
    std::vector<PnpDevice *> order;
    for (const auto &device : devices)
        if (device->parent == nullptr)
            collectChildrenFirst(*device, order);
    return order;
}

void PnpManager::State::systemPower(const PnpManager::SystemPowerRequest &request)
{
    std::vector<PnpDevice *> order = powerOrder();
    std::vector<PnpDevice *> queried;
    for (PnpDevice *device : order) {
        NTSTATUS status = sendAndWait(machine, *device, IRP_MN_QUERY_POWER, request.state, request.action);
        // Added before the status is checked, so the device that vetoed gets S0 as well. With the
        // order A1, A, root and a veto from A, S0 goes to A and then A1, and root hears nothing.
        queried.push_back(device);
        if (!NT_SUCCESS(status)) {
            report("power: " + device->logName + " vetoed " + powerStateName(SystemPowerState, request.state));
            resume(machine, queried);
            lastOutcome = PnpRequestOutcome::Vetoed;
            return;
        }
    }
    // The statuses are dropped: only the query can be refused.
    for (PnpDevice *device : order)
        sendAndWait(machine, *device, IRP_MN_SET_POWER, request.state, request.action);
    if (request.state == PowerSystemShutdown) {
        lastOutcome = PnpRequestOutcome::Done;
        return;
    }
    asleep = true;
    if (request.whileAsleep)
        request.whileAsleep();
    asleep = false;
    // A stack that went away in the low state gets no S0.
    std::vector<PnpDevice *> still;
    for (PnpDevice *device : order)
        if (takesPart(*device))
            still.push_back(device);
    resume(machine, still);
    lastOutcome = PnpRequestOutcome::Done;
}

} // namespace tq58::sim
