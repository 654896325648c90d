// Prints the host controller's transfer log for the simulator command.
#pragma once

#include <vector>

#include "usb/host_controller.h"

namespace tq58::tools {

void printTransferLog(const std::vector<usb::UsbTransferRecord> &log);

} // namespace tq58::tools
