// The bus power tests' machine: the vendor-class composite device (which
// can wake), tq58bus with remote wake-up allowed (and early resume when asked),
// and the framework's test driver with wake-up on each of the two children.
// Power requests go straight to a child device or to the bus device's stack
// from threads of their own, as a function driver or the power manager
// sends them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "child_driver_fixture.h"
#include "kernel/power_log.h"
#include "support/support_settings.h"
#include "usb_test_support.h"

namespace tq58::test {

// A power IRP sent to a device object: a wait-wake for the system state
// State, or a power request of Type for State.
inline std::unique_ptr<SentRequest> SendPowerIrp(PDEVICE_OBJECT target, UCHAR minor, ULONG type, ULONG state)
{
    auto sent = std::make_unique<SentRequest>();
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    if (minor == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = static_cast<SYSTEM_POWER_STATE>(state);
    } else {
        next->Parameters.Power.Type = static_cast<POWER_STATE_TYPE>(type);
        next->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    }
    IoSetCompletionRoutine(irp, RecordCompletion, sent.get(), TRUE, TRUE, TRUE);
    sent->irp = irp;
    sent->returned = IoCallDriver(target, irp);
    return sent;
}

// The end of a device power IRP the bus device's stack was asked for.
struct RequestedPower {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

inline VOID RecordRequestedPower(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK status)
{
    auto *requested = static_cast<RequestedPower *>(context);
    requested->status = status->Status;
    requested->done = true;
}

class BusPowerTest : public ChildDriverTest {
protected:
    static constexpr LONG kEarlyResumeSystem = 12;

    // tq58bus with remote wake-up allowed and EnableCR3840 as given, and the
    // test driver (with wake-up) on the two children, on a system where
    // early resume takes effect.
    void installForChildren(bool earlyResume)
    {
        machine().component<sim::SupportDrivers>().settings.osVersionCode = kEarlyResumeSystem;
        installTestDriverForChildren("Wake_Install",
                                     {"HKR,,AllowRemoteWakeup,0x00010001,1",
                                      std::string("HKR,,EnableCR3840,0x00010001,") + (earlyResume ? "1" : "0")});
    }

    void plugCompositeDevice()
    {
        port_ = plugModel(vendorCompositeDevice());
        busPdo_ = controller().pdo(port_);
    }

    // The bus device's physical device object, also after an unplug until
    // its removal.
    PDEVICE_OBJECT busPdo() { return busPdo_; }
    PDEVICE_OBJECT busFdo() { return busPdo()->AttachedDevice; }
    DeviceContext *bus() { return GetDeviceContext(busFdo()); }
    BusExtension *busExtension() { return GetBusExtension(busFdo()); }

    std::vector<PDEVICE_OBJECT> childPdos()
    {
        std::vector<PDEVICE_OBJECT> pdos;
        for (const sim::PnpDeviceInfo &info : childrenOf(kBusInstancePath))
            pdos.push_back(info.pdo);
        return pdos;
    }
    ChildPdoExtension *child(PDEVICE_OBJECT pdo) { return static_cast<ChildPdoExtension *>(pdo->DeviceExtension); }
    FunctionRecord *record(PDEVICE_OBJECT pdo) { return ChildFunctionRecord(child(pdo)); }
    // The test driver's context on a child.
    DeviceContext *function(PDEVICE_OBJECT pdo) { return GetDeviceContext(pdo->AttachedDevice); }

    // A power IRP to a child device, from a thread of its own; runs until
    // the machine has nothing left to do, and returns it completed or held.
    std::unique_ptr<SentRequest> sendToChild(PDEVICE_OBJECT pdo, UCHAR minor, ULONG type, ULONG state)
    {
        std::unique_ptr<SentRequest> sent;
        machine().spawnThread("function driver", [&] { sent = SendPowerIrp(pdo, minor, type, state); });
        machine().runUntilIdle();
        EXPECT_NE(sent, nullptr);
        return sent;
    }

    // A device SET_POWER of the bus device's stack, as the power manager
    // sends it, run until it ended.
    NTSTATUS setBusPower(DEVICE_POWER_STATE state)
    {
        RequestedPower requested;
        machine().spawnThread("power manager", [&] {
            POWER_STATE power;
            power.DeviceState = state;
            NTSTATUS status =
                PoRequestPowerIrp(busPdo(), IRP_MN_SET_POWER, power, RecordRequestedPower, &requested, nullptr);
            if (!NT_SUCCESS(status)) {
                requested.status = status;
                requested.done = true;
            }
        });
        EXPECT_TRUE(machine().runUntil([&] { return requested.done; }, std::chrono::seconds(10)));
        machine().runUntilIdle();
        return requested.status;
    }

    sim::PnpRequestOutcome sleepAndResume(std::function<void()> whileAsleep = {})
    {
        pnp().requestSystemPower({PowerSystemSleeping3, PowerActionSleep, std::move(whileAsleep)});
        EXPECT_TRUE(pnp().waitUntilIdle());
        return pnp().lastRequestOutcome();
    }

    std::vector<std::string> powerLog() { return machine().component<sim::PowerLog>().entries(); }
    void clearPowerLog() { machine().component<sim::PowerLog>().clear(); }

    // The function driver's own cancel of its wait-wake request; the bus
    // device's then ends, and hands every child its request back.
    void cancelFunctionWaitWake(PDEVICE_OBJECT pdo)
    {
        machine().spawnThread("function driver", [&] { CancelWaitWake(function(pdo)); });
        machine().runUntilIdle();
    }

    // The children's wait-wake requests the bus driver holds now.
    LONG heldWaitWakes()
    {
        LONG held = 0;
        for (PDEVICE_OBJECT pdo : childPdos())
            held += record(pdo) != nullptr && record(pdo)->WaitWakeIrp != nullptr ? 1 : 0;
        return held;
    }

    uint32_t port_ = 0;
    PDEVICE_OBJECT busPdo_ = nullptr;
};

} // namespace tq58::test
