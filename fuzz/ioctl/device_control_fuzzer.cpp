// Device I/O controls from an application, through the I/O manager (which
// builds the buffers each transfer method calls for) to the framework's
// device-control dispatch on a started handset stack, and on to whatever
// handles them below. Some inputs send them while the device has a stop or
// a removal pending, so that the framework holds them and lets them go.
//
// Input: byte 0 the state the requests meet (bits 0-1: 0 started, 1 stop
// pending, 2 removal pending), whether the driver has a device-control
// handler (bit 2; it passes requests down) and whether the device holds
// every major while a stop or removal is pending (bit 3); then records, each: the control code (four bytes,
// little endian), the input length and the output length (two bytes each;
// the output at most 16384), then the input bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "framework_stack.h"
#include "fuzz_machine.h"
#include "handset/handset_device.h"
#include "kernel/io_manager.h"
#include "kernel/object_namespace.h"

namespace {

using namespace tq58;

constexpr size_t kMaximumRecords = 8;
constexpr ULONG kMaximumOutput = 16384;

struct Control {
    ULONG code = 0;
    std::vector<uint8_t> input;
    ULONG outputLength = 0;
};

std::vector<Control> decode(const uint8_t *data, size_t size)
{
    std::vector<Control> controls;
    size_t at = 0;
    while (controls.size() < kMaximumRecords && size - at >= 8) {
        Control control;
        std::memcpy(&control.code, data + at, 4);
        size_t inputLength = data[at + 4] | data[at + 5] << 8;
        control.outputLength = std::min<ULONG>(data[at + 6] | data[at + 7] << 8, kMaximumOutput);
        at += 8;
        inputLength = std::min(inputLength, size - at);
        control.input.assign(data + at, data + at + inputLength);
        at += inputLength;
        controls.push_back(std::move(control));
    }
    return controls;
}

void run(sim::Machine &machine, uint8_t flags, const std::vector<Control> &controls)
{
    const uint8_t state = (flags & 3) % 3;
    fuzz::StackSettings settings;
    settings.acceptCreate = true;
    settings.deviceControlHandler = (flags & 4) != 0;
    settings.holdEveryMajor = (flags & 8) != 0;
    fuzz::FrameworkStack stack(machine, std::make_shared<devices::HandsetDevice>(), settings);
    if (!NT_SUCCESS(stack.addStatus()) || !NT_SUCCESS(stack.start()))
        fuzz::crash("the handset's stack did not start");

    auto &io = machine.component<sim::IoManager>();
    sim::Request open = io.open(machine.component<sim::ObjectNamespace>().deviceName(stack.device()));
    if (!open->wait() || !NT_SUCCESS(open->status()))
        fuzz::crash("the handset's device did not open");
    sim::Handle handle = open->handle();

    const UCHAR pending = state == 1 ? IRP_MN_QUERY_STOP_DEVICE : state == 2 ? IRP_MN_QUERY_REMOVE_DEVICE : 0;
    if (pending != 0)
        stack.sendPnp(pending);
    std::vector<sim::Request> requests;
    for (const Control &control : controls) {
        requests.push_back(io.deviceIoControl(handle, control.code, control.input, control.outputLength));
        machine.runUntil([&] { return requests.back()->done(); }, std::chrono::seconds(5));
    }
    if (pending != 0)
        stack.sendPnp(pending == IRP_MN_QUERY_STOP_DEVICE ? IRP_MN_CANCEL_STOP_DEVICE : IRP_MN_CANCEL_REMOVE_DEVICE);
    for (const sim::Request &request : requests) {
        if (!request->wait(std::chrono::seconds(5))) {
            request->cancel();
            request->wait(std::chrono::seconds(5));
        }
        if (!request->done())
            fuzz::crash("a device control was still pending after its cancel");
    }
    sim::Request close = io.close(handle);
    close->wait();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return -1;
    std::vector<Control> controls = decode(data + 1, size - 1);
    sim::Machine machine(fuzz::fuzzMachineOptions());
    fuzz::reportingFailures([&] {
        run(machine, data[0], controls);
        return 0;
    });
    return 0;
}
