// A serial port as an application finds it, for the benchmarks: the serial
// tests' driver installed from its INF under the Plug and Play manager, a
// device of its plain model plugged in that echoes what the port writes,
// and the port opened through the I/O manager as
// \\.\COM3 with 8-bit characters and no time-outs.
#pragma once

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "echo_device.h"
#include "kernel/io_manager.h"
#include "kernel/pnp_manager.h"
#include "kernel_api.h"
#include "usb/host_controller.h"
#include "usb/pnp_attachment.h"

namespace tq58::bench {

class SerialPortRig {
public:
    // The serial tests' driver image, its pool owner.
    static constexpr const char *kDriver = "serialtestdrv";

    SerialPortRig(uint16_t packetSize, usb::UsbSpeed speed)
        : machine_(benchMachineOptions()), io_(machine_.component<sim::IoManager>()),
          hc_(machine_.component<usb::HostController>())
    {
        auto &pnp = machine_.component<sim::PnpManager>();
        pnp.setDriversDirectory(TQ58_SERIAL_TEST_DRIVERS_DIR);
        if (pnp.installInf(std::filesystem::path(TQ58_SERIAL_TEST_INF_DIR) / "sertest.inf") != STATUS_SUCCESS) {
            error_ = "the serial tests' INF did not install";
            return;
        }
        usb::attachToPnpManager(hc_, pnp);
        device_ = std::make_shared<EchoDevice>(0x5E00, packetSize);
        port_ = hc_.connect(device_);
        hc_.setBusTiming(port_, speed);
        if (!pnp.waitUntilIdle()) {
            error_ = "the device did not start";
            return;
        }
        auto open = io_.open(u"\\\\.\\COM3");
        open->wait();
        handle_ = open->handle();
        if (open->status() != STATUS_SUCCESS) {
            error_ = "\\\\.\\COM3 did not open";
            return;
        }
        SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
        SERIAL_TIMEOUTS none{};
        if (call(IOCTL_SERIAL_SET_LINE_CONTROL, bytesOf(line), 0) != STATUS_SUCCESS ||
            call(IOCTL_SERIAL_SET_TIMEOUTS, bytesOf(none), 0) != STATUS_SUCCESS)
            error_ = "the port took no settings";
    }

    ~SerialPortRig()
    {
        if (handle_)
            io_.close(handle_)->wait();
        if (port_ != 0)
            hc_.disconnect(port_);
        machine_.runUntilIdle();
    }

    SerialPortRig(const SerialPortRig &) = delete;
    SerialPortRig &operator=(const SerialPortRig &) = delete;

    // Empty when the port is open and set, else what failed.
    const std::string &error() const { return error_; }

    sim::Machine &machine() { return machine_; }
    usb::HostController &hostController() { return hc_; }

    // The link LoopBack drives: the application's reads and writes.
    struct Link {
        using Transfer = sim::Request;
        SerialPortRig &rig;
        Transfer write(std::span<const uint8_t> bytes)
        {
            return rig.io_.write(rig.handle_, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        Transfer read(size_t length) { return rig.io_.read(rig.handle_, static_cast<ULONG>(length)); }
    };
    Link link() { return Link{*this}; }

    // An overrun the port counted (in its statistics or its error flags),
    // as an application asks for it; empty when none.
    std::string overruns()
    {
        std::vector<uint8_t> stats, status;
        if (call(IOCTL_SERIAL_GET_STATS, {}, sizeof(SERIALPERF_STATS), &stats) != STATUS_SUCCESS ||
            call(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS), &status) != STATUS_SUCCESS)
            return "the port's statistics could not be read";
        SERIALPERF_STATS perf{};
        SERIAL_STATUS comm{};
        std::memcpy(&perf, stats.data(), std::min(stats.size(), sizeof perf));
        std::memcpy(&comm, status.data(), std::min(status.size(), sizeof comm));
        if (perf.BufferOverrunErrorCount != 0 || perf.SerialOverrunErrorCount != 0 ||
            (comm.Errors & (SERIAL_ERROR_OVERRUN | SERIAL_ERROR_QUEUEOVERRUN)) != 0)
            return "the port counted an overrun";
        return {};
    }

    // The pool allocations the driver has made so far.
    uint64_t driverAllocations() { return machine_.pool().usageByOwner(kDriver).allocations; }

private:
    template <typename T> static std::vector<uint8_t> bytesOf(const T &value)
    {
        std::vector<uint8_t> bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        return bytes;
    }

    NTSTATUS call(ULONG code, std::vector<uint8_t> input, ULONG outputLength, std::vector<uint8_t> *output = nullptr)
    {
        auto request = io_.deviceIoControl(handle_, code, std::move(input), outputLength);
        request->wait();
        if (output)
            *output = request->output();
        return request->status();
    }

    sim::Machine machine_;
    sim::IoManager &io_;
    usb::HostController &hc_;
    std::shared_ptr<EchoDevice> device_;
    uint32_t port_ = 0;
    sim::Handle handle_;
    std::string error_;
};

} // namespace tq58::bench
