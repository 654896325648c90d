/*
 * Prints one line per recorded transfer, in log order, choosing the layout by the kind of record:
 * a device control request, a control transfer with its setup packet, or a transfer on an
 * endpoint.
 */
#include "transfer_log_printer.h"

#include <chrono>
#include <cstdio>

namespace tq58::tools {

void printTransferLog(const std::vector<usb::UsbTransferRecord> &log)
{
    if (log.empty())
        std::printf("  (no transfers)\n");
    for (const auto &transfer : log) {
        long long us = std::chrono::duration_cast<std::chrono::microseconds>(transfer.completedAt).count();
        std::printf("  %10lld us  port %u  ", us, transfer.port);
        // A nonzero code marks a device control request. It has no lengths or USBD status to show,
        // so its line ends here.
        if (transfer.ioctl != 0) {
            std::printf("ioctl %06X  status %08X\n", transfer.ioctl, static_cast<unsigned>(transfer.status));
            continue;
        }
        if (transfer.control) {
            std::printf("control %02X %02X %04X %04X %04X", transfer.setup.bmRequestType, transfer.setup.bRequest,
                        transfer.setup.wValue, transfer.setup.wIndex, transfer.setup.wLength);
        } else {
            // The direction is padded to three characters, keeping the byte counts after in and
            // out aligned.
            std::printf("ep %02X %-3s", transfer.endpoint, transfer.in ? "in" : "out");
        }
        std::printf("  %u/%u bytes  usbd %08X  status %08X\n", transfer.actualLength, transfer.requestedLength,
                    static_cast<unsigned>(transfer.usbdStatus), static_cast<unsigned>(transfer.status));
    }
}

} // namespace tq58::tools
