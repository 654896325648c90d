// How a host controller's devices reach the Plug and Play manager: each
// device it connects becomes a root device that the manager enumerates, and
// each it disconnects is surprise-removed. Tests and the simulator command
// attach the controllers they build; the kernel itself knows no USB.
#pragma once

#include "kernel/pnp_manager.h"
#include "usb/host_controller.h"

namespace tq58::usb {

void attachToPnpManager(HostController &controller, sim::PnpManager &pnp);

} // namespace tq58::usb
