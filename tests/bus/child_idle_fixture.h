// The bus tests that speak for the children's function drivers in selective
// suspend: children started by the test, idle requests whose callbacks put
// their child in D2 as a driver does, device power requests sent to a
// child, and the hub's idle callback run when the test says.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bus.h"
#include "child_request_fixture.h"
#include "framework.h"

namespace tq58::test {

// One function driver's idle request and what its callback does.
struct ChildIdleRequest {
    USB_IDLE_CALLBACK_INFO info{};
    PDEVICE_OBJECT child = nullptr;
    bool powerDown = true; // the callback puts the child in D2, as a driver does
    int calls = 0;
    std::unique_ptr<SentRequest> sent;
};

// A device SET_POWER sent to a child from the calling thread.
inline void sendChildDevicePower(PDEVICE_OBJECT child, DEVICE_POWER_STATE state, SentRequest &sent)
{
    PIRP irp = IoAllocateIrp(child->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_SET_POWER;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State.DeviceState = state;
    IoSetCompletionRoutine(irp, RecordCompletion, &sent, TRUE, TRUE, TRUE);
    sent.irp = irp;
    PoCallDriver(child, irp);
}

// The same for a state the child answers at once (a D2 while the composite
// device is up).
inline void setChildDevicePower(PDEVICE_OBJECT child, DEVICE_POWER_STATE state)
{
    SentRequest sent;
    sendChildDevicePower(child, state, sent);
    EXPECT_TRUE(sent.done);
    EXPECT_EQ(sent.status, STATUS_SUCCESS);
}

inline VOID ChildIdleCallback(PVOID context)
{
    auto *request = static_cast<ChildIdleRequest *>(context);
    ++request->calls;
    if (request->powerDown)
        setChildDevicePower(request->child, PowerDeviceD2);
}

// The derived fixture plugs the composite device and fills children_.
class ChildIdleTest : public ChildRequestTest {
protected:
    void TearDown() override
    {
        requests_.clear();
        powerRequests_.clear();
        ChildRequestTest::TearDown();
    }

    PDEVICE_OBJECT busFdo() { return controller().pdo(port_)->AttachedDevice; }
    DeviceContext *busContext() { return GetDeviceContext(busFdo()); }
    BusExtension *bus() { return GetBusExtension(busFdo()); }
    DeviceContext *childContext(size_t index)
    {
        return static_cast<DeviceContext *>(children_[index]->DeviceExtension);
    }
    FunctionRecord *record(size_t index)
    {
        return ChildFunctionRecord(static_cast<ChildPdoExtension *>(children_[index]->DeviceExtension));
    }

    // Starts every child (the hold-off drops to one idle check) and lets
    // the idle timer count it out.
    void startAllChildren()
    {
        for (PDEVICE_OBJECT device : children_)
            ASSERT_EQ(sendPnp(device, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        machine().advanceTime(12s);
        ASSERT_EQ(bus()->IdleHoldOff, 0u);
    }

    // A child's function driver powering it up or down from a thread of its own.
    // A child's D0 may wait for the composite device's: the request ends
    // when the child answers it.
    void setChildPower(size_t index, DEVICE_POWER_STATE state)
    {
        SentRequest *sent = powerRequests_.emplace_back(std::make_unique<SentRequest>()).get();
        PDEVICE_OBJECT child = children_[index];
        machine().spawnThread("function driver power",
                              [child, state, sent] { sendChildDevicePower(child, state, *sent); });
        ASSERT_TRUE(machine().runUntil([&] { return sent->done; }, 5s));
        EXPECT_EQ(sent->status, STATUS_SUCCESS);
    }

    ChildIdleRequest &submit(size_t index, bool powerDown = true)
    {
        requests_.push_back(std::make_unique<ChildIdleRequest>());
        ChildIdleRequest &request = *requests_.back();
        request.child = children_[index];
        request.powerDown = powerDown;
        request.info.IdleCallback = ChildIdleCallback;
        request.info.IdleContext = &request;
        machine().spawnThread("function driver",
                              [&] { request.sent = SendIdleNotification(request.child, &request.info); });
        EXPECT_TRUE(machine().runUntil([&] { return request.sent != nullptr; }, 1s));
        return request;
    }

    // The composite device sends its idle request within the timeout, and
    // the hub's callback suspends it.
    void expectSuspendedWithin(Duration timeout)
    {
        ASSERT_TRUE(machine().runUntil([&] { return controller().idleRequestHeld(port_); }, timeout));
        runHubIdleCallback();
        EXPECT_EQ(controller().devicePowerState(port_), PowerDeviceD2);
    }

    // The hub asks the composite device to suspend, from a thread of its own.
    void runHubIdleCallback()
    {
        bool ran = false;
        machine().spawnThread("hub idle callback", [&] {
            EXPECT_TRUE(controller().runIdleCallback(port_));
            ran = true;
        });
        ASSERT_TRUE(machine().runUntil([&] { return ran; }, 10s));
    }

    bool completed(ChildIdleRequest &request, Duration timeout = 5s)
    {
        return machine().runUntil([&] { return request.sent && request.sent->done; }, timeout);
    }

    void expectNoRequestHeld()
    {
        EXPECT_EQ(bus()->IdleReadyChildCount, 0);
        for (size_t index = 0; index < children_.size(); ++index) {
            EXPECT_EQ(record(index)->IdleIrp, nullptr) << index;
            EXPECT_EQ(record(index)->IdleFlag, 0u) << index;
            EXPECT_EQ(record(index)->IdleCallbackInfo, nullptr) << index;
        }
    }

    std::vector<PDEVICE_OBJECT> children_;
    std::vector<std::unique_ptr<ChildIdleRequest>> requests_;
    // Power requests sent on a function driver's behalf; freed before the machine goes.
    std::vector<std::unique_ptr<SentRequest>> powerRequests_;
};

} // namespace tq58::test
