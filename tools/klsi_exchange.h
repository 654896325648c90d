// The KLSI converter in the simulator command: plugged in instead of the
// handset, its COM port opened and a short exchange sent through the
// converter's loopback.
#pragma once

#include <cstdint>
#include <memory>

#include "klsi/klsi_device.h"
#include "kernel/machine.h"

namespace tq58::tools {

// Opens the converter's COM port, writes a line, reads it back and prints
// the framed packets on the wire and the unframed data the port delivered.
void showKlsiExchange(sim::Machine &machine, devices::KlsiDevice &device);

} // namespace tq58::tools
