/*
 * Finds the COM port of the KLSI converter in the registry, opens it and sends a message that the
 * device loops back. After the line settings and after the write it asks the device object what
 * arrived, so the output shows both ends of the driver. The read timeout is set before the read,
 * which then compares the returned bytes with those sent. A missing port or a failed open ends the
 * exchange early; later failures only show in the printed status codes, since the caller gets no
 * result.
 */
#include "klsi_exchange.h"

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/io_manager.h"
#include "kernel/registry_store.h"
#include "kernel_api.h"

namespace tq58::tools {

namespace {

const std::u16string kSerialCommKey = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

std::string narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The COM name the port registered with the system (the first SERIALCOMM
// value naming a tq58mdm device), or empty.
std::u16string comName(sim::RegistryStore &registry)
{
    sim::RegistryKeyPtr key;
    if (!NT_SUCCESS(registry.openKey(nullptr, kSerialCommKey, key)))
        return {};
    sim::RegistryValue value;
    // Goes through the values until one fails to enumerate. Ports of other drivers may be listed
    // too, and opening one of those would test the wrong device.
    for (size_t i = 0; NT_SUCCESS(registry.enumerateValue(key, i, value)); ++i) {
        if (value.name.find(u"tq58mdm") == std::u16string::npos)
            continue;
        // Puts each character together from two bytes, low byte first: 43 00 gives 'C'. An odd
        // last byte is left out, which keeps the index 2 * c + 1 inside the data.
        std::u16string text(value.data.size() / 2, u'\0');
        for (size_t c = 0; c < text.size(); ++c)
            text[c] = static_cast<char16_t>(value.data[2 * c] | (value.data[2 * c + 1] << 8));
        // The stored terminator would otherwise become part of the device path.
        while (!text.empty() && text.back() == u'\0')
            text.pop_back();
        return text;
    }
    return {};
}

// `limit` shortens the dump but not the count: 72 bytes with a limit of 8 print "72 bytes", eight
// values and "...".
void printBytes(const char *label, const std::vector<uint8_t> &bytes, size_t limit)
{
    std::printf("  %s (%zu bytes):", label, bytes.size());
    for (size_t i = 0; i < bytes.size() && i < limit; ++i)
        std::printf(" %02X", bytes[i]);
    std::printf("%s\n", bytes.size() > limit ? " ..." : "");
}

std::string printable(const std::vector<uint8_t> &bytes)
{
    std::string text;
    for (uint8_t b : bytes)
        text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
    return text;
}

} // namespace

void showKlsiExchange(sim::Machine &machine, devices::KlsiDevice &device)
{
    std::u16string name = comName(machine.component<sim::RegistryStore>());
    if (name.empty()) {
        std::printf("  no COM port registered\n");
        return;
    }
    std::printf("  tq58mdm port: %s\n", narrow(name).c_str());
    auto &io = machine.component<sim::IoManager>();
    auto opened = io.open(u"\\\\.\\" + name);
    opened->wait();
    std::printf("  open \\\\.\\%s: %08X\n", narrow(name).c_str(), static_cast<unsigned>(opened->status()));
    // Without an open port there is no handle to use or to close.
    if (!NT_SUCCESS(opened->status()))
        return;
    sim::Handle handle = opened->handle();
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    std::vector<uint8_t> lineBytes(reinterpret_cast<uint8_t *>(&line),
                                   reinterpret_cast<uint8_t *>(&line) + sizeof(line));
    // The status isn't printed; the line requests the device recorded show the effect instead.
    io.deviceIoControl(handle, IOCTL_SERIAL_SET_LINE_CONTROL, lineBytes, 0)->wait();
    for (const auto &block : device.lineSettings())
        std::printf("  line request: %02X %02X %02X %02X %02X\n", block[0], block[1], block[2], block[3], block[4]);

    // At 72 bytes, long enough to be split into more than one packet.
    const std::string message = "Hello through the KLSI converter's loopback, in two packets of the chip.";
    std::vector<uint8_t> data(message.begin(), message.end());
    auto written = io.write(handle, data);
    written->wait();
    std::printf("  write %zu bytes: %08X, %llu written\n", data.size(), static_cast<unsigned>(written->status()),
                static_cast<unsigned long long>(written->information()));
    for (const auto &transfer : device.receivedTransfers(devices::kKlsiBulkOut)) {
        printBytes("bulk OUT transfer", transfer, 8);
        // Each packet starts with the count of its data bytes, low byte first, so 0A 00 prints as
        // 10. The condition makes sure both count bytes lie inside the transfer before they are
        // read.
        for (size_t offset = 0; offset + 2 <= transfer.size(); offset += devices::kKlsiPacketSize)
            std::printf("    packet at %3zu: count %u\n", offset, transfer[offset] | (transfer[offset + 1] << 8));
    }

    // Ends the read after 1000 ms in total, so bytes lost on the way can't leave it waiting
    // forever. This has to be set before the read is issued.
    SERIAL_TIMEOUTS timeouts{0, 0, 1000, 0, 0};
    std::vector<uint8_t> timeoutBytes(reinterpret_cast<uint8_t *>(&timeouts),
                                      reinterpret_cast<uint8_t *>(&timeouts) + sizeof(timeouts));
    io.deviceIoControl(handle, IOCTL_SERIAL_SET_TIMEOUTS, timeoutBytes, 0)->wait();
    auto read = io.read(handle, static_cast<ULONG>(data.size()));
    read->wait();
    std::printf("  read: %08X, \"%s\"\n", static_cast<unsigned>(read->status()), printable(read->output()).c_str());
    // A short read differs in length, so it is reported as corrupted as well.
    std::printf("  loopback %s\n", read->output() == data ? "intact" : "CORRUPTED");
    io.close(handle)->wait();
}

} // namespace tq58::tools
