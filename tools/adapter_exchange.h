// What the simulator command shows of a USB-serial adapter's port: its COM
// name and a short exchange through the adapter's loopback.
#pragma once

#include "kernel/machine.h"
#include "vendor_uart/vendor_uart_device.h"

namespace tq58::tools {

// Prints the COM names the ports registered, then opens the first, sets
// 115200 baud 8N1, writes a line and reads it back, printing the vendor
// requests and the bulk data on the way. false when a step failed.
bool showVendorUartExchange(sim::Machine &machine, const devices::VendorUartDevice &adapter);

} // namespace tq58::tools
