// The operational-mode requests of the MCPC shape's modem interface: vendor
// interface requests (bmRequestType 0x41) that the handset carries out at
// once and confirms with vendor notification 0x31 (bmRequestType 0xC1, the
// request's wValue and the interface, no data) on the notification pipe.
#include "handset/handset_device.h"
#include "kernel/machine.h"

namespace tq58::devices {

namespace {

constexpr uint8_t kVendorInterfaceOut = 0x41;
constexpr uint8_t kSelectMode = 0x60;
constexpr uint8_t kActivate = 0x62;
constexpr uint8_t kDeactivate = 0x63;
constexpr uint8_t kModeReport = 0x30;
constexpr uint8_t kConfirmation = 0x31;

} // namespace

void HandsetDevice::installMcpcRequests()
{
    const uint16_t modem = layout_.modemControlInterface;
    for (uint8_t request : {kSelectMode, kActivate, kDeactivate}) {
        onControl(ControlMatch{.bmRequestType = kVendorInterfaceOut, .bRequest = request, .wIndex = modem},
                  [this](const UsbSetupPacket &setup, std::span<const uint8_t> out) {
                      if (options_.mcpc.stall)
                          return UsbDeviceReply::failed(USBD_STATUS_STALL_PID);
                      mcpcRequests_.push_back(setup);
                      switch (setup.bRequest) {
                      case kActivate:
                          // The data stage is 0x02 and the mode.
                          mcpcActive_ = true;
                          mcpcLink_ = setup.wValue;
                          mcpcMode_ = out.size() >= 2 ? out[1] : 0;
                          break;
                      case kDeactivate:
                          mcpcActive_ = false;
                          mcpcSelectedMode_ = 0;
                          break;
                      default:
                          mcpcSelectedMode_ = static_cast<uint8_t>(setup.wValue);
                          break;
                      }
                      confirmMcpcRequest(setup);
                      return UsbDeviceReply::ok();
                  });
    }
}

// A late confirmation needs the machine's clock; one still due when the
// handset is reset or goes away is never sent.
void HandsetDevice::confirmMcpcRequest(const UsbSetupPacket &setup)
{
    const HandsetMcpcOptions &mcpc = options_.mcpc;
    if (mcpc.reportModeOnSelect && setup.bRequest == kSelectMode)
        pushModeReport(static_cast<uint8_t>(setup.wValue));
    switch (mcpc.confirmation) {
    case McpcConfirmation::Immediate:
        pushMcpcConfirmation(setup.wValue);
        break;
    case McpcConfirmation::Late:
        if (sim::Machine *machine = sim::Machine::currentOrNull()) {
            machine->scheduler().callAfter(
                mcpc.confirmationDelay,
                [this, alive = alive_, resets = busResets(), wValue = setup.wValue] {
                    if (*alive && busResets() == resets)
                        pushMcpcConfirmation(wValue);
                },
                "handset: late MCPC confirmation");
        }
        break;
    case McpcConfirmation::None:
        break;
    }
}

void HandsetDevice::pushMcpcConfirmation(uint16_t wValue)
{
    pushVendorNotification(kConfirmation, wValue);
}

void HandsetDevice::pushModeReport(uint8_t mode)
{
    pushVendorNotification(kModeReport, mode);
}

// The unsolicited confirmation goes out as soon as the host configures the
// handset, before any request.
tq58::usb::UsbDeviceReply HandsetDevice::control(const UsbSetupPacket &setup, std::span<const uint8_t> out)
{
    tq58::usb::UsbDeviceReply result = ScriptableDevice::control(setup, out);
    if (options_.shape == HandsetShape::Mcpc && options_.mcpc.unsolicitedConfirmation && setup.bmRequestType == 0x00 &&
        setup.bRequest == USB_REQUEST_SET_CONFIGURATION && setup.wValue != 0 && !result.pending &&
        result.status == USBD_STATUS_SUCCESS)
        pushMcpcConfirmation(0);
    return result;
}

} // namespace tq58::devices
