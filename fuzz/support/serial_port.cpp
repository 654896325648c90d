/*
 * Runs the serial driver on a FrameworkStack and uses its port as an application would, through
 * the I/O manager. open() must succeed before the control and read methods are used, since they
 * work on the handle it stores. Waits are bounded, and a request that does not complete even after
 * its cancel ends the run as a crash.
 */
#include "serial_port.h"

#include <cstring>

#include "fuzz_machine.h"
#include "kernel/object_namespace.h"

#include "serial.h"

namespace tq58::fuzz {

namespace {

// With this personality set, the settings that only shape the small one, such as acceptCreate,
// have no effect; the version code and driver values still apply.
StackSettings WithSerialPersonality(StackSettings settings)
{
    settings.personality = &SerialPersonality;
    return settings;
}

// SERIAL_TIMEOUTS: a read returns at once with what the ring holds.
std::vector<uint8_t> ImmediateReadTimeouts()
{
    // MAXULONG as the read interval with both read totals zero is what makes reads return at once.
    // The last two zeros mean writes have no timeout.
    const ULONG timeouts[5] = {MAXULONG, 0, 0, 0, 0};
    std::vector<uint8_t> bytes(sizeof(timeouts));
    std::memcpy(bytes.data(), timeouts, sizeof(timeouts));
    return bytes;
}

} // namespace

SerialPort::SerialPort(sim::Machine &machine, std::shared_ptr<devices::ScriptableDevice> device, StackSettings settings)
    : machine_(machine), stack_(machine, std::move(device), WithSerialPersonality(std::move(settings)))
{
    started_ = NT_SUCCESS(stack_.addStatus()) && NT_SUCCESS(stack_.start());
}

// The handle is closed in the body, before stack_ is destroyed as a member and removes the device
// under it.
SerialPort::~SerialPort()
{
    if (handle_ != nullptr) {
        sim::Request close = machine_.component<sim::IoManager>().close(handle_);
        if (!close->wait(std::chrono::seconds(5)))
            crash("the port's close did not complete");
        handle_ = nullptr;
    }
}

bool SerialPort::open()
{
    if (!started_)
        return false;
    auto &io = machine_.component<sim::IoManager>();
    sim::Request open = io.open(machine_.component<sim::ObjectNamespace>().deviceName(stack_.device()));
    if (!open->wait(std::chrono::seconds(5)))
        crash("the port's open did not complete");
    if (!NT_SUCCESS(open->status()))
        return false;
    // Stored before the timeouts are set, so that if this request fails and open() returns false,
    // the destructor still closes the handle.
    handle_ = open->handle();
    return NT_SUCCESS(control(IOCTL_SERIAL_SET_TIMEOUTS, ImmediateReadTimeouts(), 0)->status());
}

sim::Request SerialPort::startControl(ULONG code, std::vector<uint8_t> input, ULONG outputLength)
{
    return machine_.component<sim::IoManager>().deviceIoControl(handle_, code, std::move(input), outputLength);
}

// On return the request has completed, normally or by its cancel, so callers can read its status.
void SerialPort::finish(const sim::Request &request, std::chrono::milliseconds wait)
{
    if (!request->wait(wait)) {
        request->cancel();
        if (!request->wait(std::chrono::seconds(5)))
            crash("a request on the port was still pending after its cancel");
    }
}

sim::Request SerialPort::control(ULONG code, std::vector<uint8_t> input, ULONG outputLength,
                                 std::chrono::milliseconds wait)
{
    sim::Request request = startControl(code, std::move(input), outputLength);
    finish(request, wait);
    return request;
}

// Stops at the first failed or empty read, or at maximumReads, which bounds the loop when data
// keeps arriving. With 10000 bytes waiting and full reads, it gets 4096, 4096 and 1808, and a
// fourth, empty read ends it.
std::vector<uint8_t> SerialPort::readAvailable(size_t maximumReads)
{
    std::vector<uint8_t> data;
    auto &io = machine_.component<sim::IoManager>();
    for (size_t reads = 0; reads < maximumReads; ++reads) {
        sim::Request read = io.read(handle_, 4096);
        finish(read);
        if (!NT_SUCCESS(read->status()) || read->output().empty())
            return data;
        data.insert(data.end(), read->output().begin(), read->output().end());
    }
    return data;
}

} // namespace tq58::fuzz
