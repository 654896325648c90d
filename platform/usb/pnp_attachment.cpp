/*
 * Registers two callbacks that hold the manager by reference, so it must outlive their last call.
 */
#include "usb/pnp_attachment.h"

namespace tq58::usb {

void attachToPnpManager(HostController &controller, sim::PnpManager &pnp)
{
    controller.onDeviceArrived([&pnp](PDEVICE_OBJECT pdo) { pnp.reportRootDevice(pdo); });
    controller.onDeviceLeft([&pnp](PDEVICE_OBJECT pdo) { pnp.reportRootDeviceGone(pdo); });
}

} // namespace tq58::usb
