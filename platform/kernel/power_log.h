// The machine's record of power IRPs, in the order they were sent to the top
// of a device stack: the system IRPs of the power manager's sequences and
// the device and wait-wake IRPs that drivers request with PoRequestPowerIrp.
// The PnP manager names the devices; without one they are "device".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kernel/machine.h"
#include "sim/nt_io.h"

namespace tq58::sim {

class PowerLog {
public:
    explicit PowerLog(Machine &machine);

    // One line: "<device> <minor> <state>", e.g. "USB\VID_1B3C&PID_7E57 SET_POWER D2".
    void record(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state);
    const std::vector<std::string> &entries() const { return entries_; }
    void clear() { entries_.clear(); }

    // How devices are named (the PnP manager sets it).
    void setNamer(std::function<std::string(PDEVICE_OBJECT)> namer) { namer_ = std::move(namer); }

    // Longest wait for a power IRP before the verifier reports it.
    Duration watchdog() const { return watchdog_; }
    void setWatchdog(Duration watchdog) { watchdog_ = watchdog; }

private:
    std::vector<std::string> entries_;
    std::function<std::string(PDEVICE_OBJECT)> namer_;
    Duration watchdog_ = std::chrono::minutes(5);
};

// "S3", "D2", "S0"...
std::string powerStateName(POWER_STATE_TYPE type, ULONG state);
const char *powerMinorName(UCHAR minor);

} // namespace tq58::sim
