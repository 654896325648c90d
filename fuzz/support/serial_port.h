// A port of the serial driver as the fuzz targets build it (serial_build.cpp)
// on a simulated USB device: the driver's own personality started on the
// device as the framework stack starts it, and the port opened by an
// application through the I/O manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework_stack.h"
#include "kernel/io_manager.h"

namespace tq58::fuzz {

class SerialPort {
public:
    SerialPort(sim::Machine &machine, std::shared_ptr<devices::ScriptableDevice> device, StackSettings settings = {});
    // Closes the port if it is open; the stack then removes the device.
    ~SerialPort();
    SerialPort(const SerialPort &) = delete;
    SerialPort &operator=(const SerialPort &) = delete;

    FrameworkStack &stack() { return stack_; }
    // START succeeded: the driver bound a function of the device.
    bool started() const { return started_; }
    // Opens the port; false when the driver refused the open.
    bool open();
    // A device control on the open port; one still pending after the wait
    // is cancelled, and one that outlives its cancel is a crash.
    sim::Request control(ULONG code, std::vector<uint8_t> input, ULONG outputLength,
                         std::chrono::milliseconds wait = std::chrono::seconds(1));
    // Starts a device control and returns at once.
    sim::Request startControl(ULONG code, std::vector<uint8_t> input, ULONG outputLength);
    // Waits for a request, cancels it when it is still pending.
    void finish(const sim::Request &request, std::chrono::milliseconds wait = std::chrono::seconds(1));
    // What the port has received so far, read with time-outs that return
    // at once, in at most that many reads: a device that sends again what
    // a pipe reset interrupted (as the scriptable device does) keeps a port
    // that drops its bad transfers busy for as long as it is read.
    std::vector<uint8_t> readAvailable(size_t maximumReads = 8);

private:
    sim::Machine &machine_;
    FrameworkStack stack_;
    bool started_ = false;
    sim::Handle handle_;
};

} // namespace tq58::fuzz
