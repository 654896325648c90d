// Data as a USB-serial function sends them on its bulk-IN pipe, through the
// serial driver's receive engine into the port's ring and out to an
// application's reads: the CDC ACM modem's (with the handset's framing, whose
// byte padding ends a transfer in DE AD BE EF), the KLSI converter's packets
// with their counts, and the vendor USB-UART's plain data. Some inputs send
// an AT command through the modem protocol's command entry first, so that
// the data are its echo and answer, taken by the AT response filter.
//
// Input: byte 0 flags: bits 0-1 the function (0 the CDC ACM modem, 1 the
// modem with framing and byte padding, 2 the KLSI converter, 3 the vendor
// USB-UART), bits 2-3 the modem's bulk packet size (64, 16, 8 or 512 bytes),
// bit 4 the data answer an AT command, bit 5 the AT response filter is on;
// then the messages, each a length (two bytes, little endian, at most 2048)
// and that many bytes (as many as the input has). Each message goes out as
// packets of the pipe's size, one that fills its last packet without a
// terminating short packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_machine.h"
#include "klsi/klsi_device.h"
#include "modem_function.h"
#include "serial_port.h"
#include "vendor_uart/vendor_uart_device.h"

#include "serial_internal.h"

namespace {

using namespace tq58;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaximumMessages = 16;
constexpr size_t kMaximumMessage = 2048;
constexpr uint16_t kPacketSizes[] = {64, 16, 8, 512};
const UCHAR kAtCommand[] = {'A', 'T', 'E', '0'};
constexpr ULONGLONG kAtTimeoutMs = 100;

enum class Function { Modem, FramedModem, Klsi, VendorUart };

struct Input {
    Function function = Function::Modem;
    uint16_t packetSize = 64;
    bool atCommand = false;
    bool atFilter = false;
    std::vector<Bytes> messages;
};

bool decode(const uint8_t *data, size_t size, Input &input)
{
    if (size < 1)
        return false;
    input.function = static_cast<Function>(data[0] & 3);
    input.packetSize = kPacketSizes[(data[0] >> 2) & 3];
    input.atCommand = (data[0] & 0x10) != 0;
    input.atFilter = (data[0] & 0x20) != 0;
    size_t at = 1;
    while (size - at >= 2 && input.messages.size() < kMaximumMessages) {
        size_t length = std::min({size_t(data[at] | data[at + 1] << 8), kMaximumMessage, size - at - 2});
        input.messages.emplace_back(data + at + 2, data + at + 2 + length);
        at += 2 + length;
    }
    return true;
}

bool isModem(Function function)
{
    return function == Function::Modem || function == Function::FramedModem;
}

std::shared_ptr<devices::ScriptableDevice> makeDevice(const Input &input, uint8_t *bulkIn)
{
    switch (input.function) {
    case Function::Klsi: {
        devices::KlsiOptions options;
        options.loopBack = false;
        *bulkIn = devices::kKlsiBulkIn;
        return std::make_shared<devices::KlsiDevice>(options);
    }
    case Function::VendorUart:
        *bulkIn = devices::kVendorUartBulkIn;
        return std::make_shared<devices::VendorUartDevice>();
    default: {
        fuzz::ModemFunctionOptions options;
        options.framing = input.function == Function::FramedModem;
        options.bulkPacketSize = input.packetSize;
        *bulkIn = fuzz::kModemDataIn;
        return std::make_shared<fuzz::ModemFunctionDevice>(options);
    }
    }
}

void push(sim::Machine &machine, devices::ScriptableDevice &device, uint8_t bulkIn, const std::vector<Bytes> &messages)
{
    for (const Bytes &message : messages) {
        device.pushIn(bulkIn, message);
        machine.runUntilIdle();
    }
}

// The modem protocol's AT command entry, as a driver above the port calls
// it while the port is open: the function answers the command line with
// the messages.
void sendAtCommand(sim::Machine &machine, fuzz::SerialPort &port, fuzz::ModemFunctionDevice &device,
                   const std::vector<Bytes> &messages)
{
    bool answered = false;
    device.onDataOut = [&](std::span<const uint8_t>) {
        if (answered)
            return;
        answered = true;
        for (const Bytes &message : messages)
            device.pushIn(fuzz::kModemDataIn, message);
    };
    PortContext *context = GetPortContext(port.stack().device());
    auto send = reinterpret_cast<NTSTATUS (*)(PDEVICE_OBJECT, ULONG, PUCHAR, ULONGLONG)>(context->Protocol->AtCommand);
    Bytes command(kAtCommand, kAtCommand + sizeof(kAtCommand));
    send(port.stack().device(), static_cast<ULONG>(command.size()), command.data(), kAtTimeoutMs);
    device.onDataOut = nullptr;
    machine.runUntilIdle();
}

void run(sim::Machine &machine, const Input &input)
{
    uint8_t bulkIn = 0;
    std::shared_ptr<devices::ScriptableDevice> device = makeDevice(input, &bulkIn);
    fuzz::StackSettings settings;
    if (input.atFilter)
        settings.driverValues.emplace_back(u"EnableAtCmdFilter", 1);
    fuzz::SerialPort port(machine, device, settings);
    if (!port.started())
        fuzz::crash("the function did not start");
    if (!port.open())
        fuzz::crash("the port did not open");
    if (input.atCommand && isModem(input.function))
        sendAtCommand(machine, port, static_cast<fuzz::ModemFunctionDevice &>(*device), input.messages);
    else
        push(machine, *device, bulkIn, input.messages);
    port.readAvailable();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input;
    if (!decode(data, size, input))
        return -1;
    fuzz::onFreshMachine([&](sim::Machine &machine) { run(machine, input); });
    return 0;
}
