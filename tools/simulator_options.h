// What the simulator command's scenarios share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "handset/handset_device.h"

namespace tq58::tools {

struct SimulatorOptions {
    uint64_t seed = 0;
    int osVersionCode = 12;
    bool transferLog = false;
    bool sleep = false;
    devices::HandsetShape handsetShape = devices::HandsetShape::Default;
    // --device klsi: the KLSI USB-serial converter instead of the handset.
    bool klsiConverter = false;
    // --device uart: the vendor USB-UART adapter instead of the handset.
    bool uartAdapter = false;
    // DWORD values preset in the bus device's driver key before it starts:
    // a name, optionally after a path below the key, and its value.
    std::vector<std::pair<std::string, uint32_t>> busSettings;
};

// Boots a machine with the driver packages installed, plugs the handset (or
// an adapter) in, shows what the system made of it and unplugs it again.
int runDefaultScenario(const SimulatorOptions &options);

// `tq58sim uninstall ...`: runs the uninstaller on a simulated machine and
// returns its exit code.
int runUninstallSubcommand(int argc, char **argv);

} // namespace tq58::tools
