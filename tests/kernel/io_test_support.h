// Tiny drivers for the I/O tests: a driver object made the way the Plug and
// Play manager makes one, and "layer" devices whose dispatch routine does what
// the test tells it (forward with a completion routine, skip, complete, or
// hold the IRP pending), logging every completion routine call.
#pragma once

#include <string>
#include <vector>

#include "kernel/io_objects.h"
#include "kernel/object_namespace.h"
#include "kernel/wide_text.h"
#include "machine_fixture.h"

namespace tq58::test {

// A counted string over text that outlives it.
struct WideName {
    explicit WideName(std::u16string_view value) : text(value)
    {
        string.Buffer = reinterpret_cast<PWSTR>(text.data());
        string.Length = USHORT(text.size() * sizeof(WCHAR));
        string.MaximumLength = string.Length;
    }
    WideName(const WideName &) = delete;
    std::u16string text;
    UNICODE_STRING string{};
    PUNICODE_STRING get() { return &string; }
};

enum class LayerAction { Forward, Skip, Complete, Hold };

// The extension of a layer device.
struct Layer {
    std::string name;
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;
    LayerAction action = LayerAction::Complete;
    NTSTATUS completeStatus = STATUS_SUCCESS;   // Complete
    NTSTATUS completionResult = STATUS_SUCCESS; // what its completion routine returns (Forward)
    bool propagatePending = true;               // its completion routine marks pending when PendingReturned
    PIRP held = nullptr;                        // Hold
};

struct CompletionCall {
    std::string layer;        // whose routine ran ("test" for the originator's)
    PDEVICE_OBJECT device;    // the device it was given
    BOOLEAN pendingReturned;
    CHAR currentLocation;
};

// Where the layer driver's routines log. One per test (tests run one at a time).
inline std::vector<CompletionCall> &completionLog()
{
    static std::vector<CompletionCall> log;
    return log;
}

inline Layer &layerOf(PDEVICE_OBJECT device) { return *static_cast<Layer *>(device->DeviceExtension); }

inline NTSTATUS layerCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto &layer = *static_cast<Layer *>(context);
    completionLog().push_back({layer.name, device, irp->PendingReturned, irp->CurrentLocation});
    if (layer.completionResult != STATUS_MORE_PROCESSING_REQUIRED && layer.propagatePending && irp->PendingReturned)
        IoMarkIrpPending(irp);
    return layer.completionResult;
}

inline NTSTATUS layerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Layer &layer = layerOf(device);
    switch (layer.action) {
    case LayerAction::Forward:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, layerCompletion, &layer, TRUE, TRUE, TRUE);
        return IoCallDriver(layer.lower, irp);
    case LayerAction::Skip:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(layer.lower, irp);
    case LayerAction::Hold:
        IoMarkIrpPending(irp);
        layer.held = irp;
        return STATUS_PENDING;
    case LayerAction::Complete:
    default: {
        NTSTATUS status = layer.completeStatus;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
}

// The originator's completion routine: logs and keeps the IRP.
inline NTSTATUS originatorCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID)
{
    completionLog().push_back({"test", device, irp->PendingReturned, irp->CurrentLocation});
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class IoTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        completionLog().clear();
        driver_ = objects().createDriverObject(u"iotest", "iotest");
        for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
            driver_->MajorFunction[major] = layerDispatch;
    }
    void TearDown() override
    {
        try {
            deleteLayers();
        } catch (const sim::VerifierFailure &failure) {
            ADD_FAILURE() << failure.what();
        }
        completionLog().clear();
        MachineTest::TearDown();
    }

    sim::IoObjects &objects() { return machine().component<sim::IoObjects>(); }
    sim::ObjectNamespace &names() { return machine().component<sim::ObjectNamespace>(); }

    // A layer device, attached on top of `below` when given.
    PDEVICE_OBJECT addLayer(const std::string &name, PDEVICE_OBJECT below = nullptr,
                            LayerAction action = LayerAction::Complete)
    {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(Layer), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                  STATUS_SUCCESS);
        Layer *layer = new (device->DeviceExtension) Layer();
        layer->name = name;
        layer->self = device;
        layer->action = action;
        if (below != nullptr)
            layer->lower = IoAttachDeviceToDeviceStack(device, below);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        layers_.push_back(layer);
        return device;
    }

    // An IRP for the stack whose top is `top`, with the originator's
    // completion routine in its first location.
    PIRP newIrp(PDEVICE_OBJECT top, UCHAR major = IRP_MJ_READ, CCHAR extraLocations = 0)
    {
        PIRP irp = IoAllocateIrp(CCHAR(top->StackSize + extraLocations), FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = major;
        IoSetCompletionRoutine(irp, originatorCompletion, nullptr, TRUE, TRUE, TRUE);
        return irp;
    }

    // Deletes every layer device (their Layer records first).
    void deleteLayers()
    {
        for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
            PDEVICE_OBJECT device = (*it)->self;
            if ((*it)->lower != nullptr)
                IoDetachDevice((*it)->lower);
            (*it)->~Layer();
            IoDeleteDevice(device);
        }
        layers_.clear();
    }

    std::vector<std::string> loggedLayers() const
    {
        std::vector<std::string> names;
        for (const CompletionCall &call : completionLog())
            names.push_back(call.layer);
        return names;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<Layer *> layers_;
};

} // namespace tq58::test
