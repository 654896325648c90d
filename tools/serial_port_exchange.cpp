// Looping a short message through each serial port a started function
// registered, as an application would: open, 8N1 at 115200 baud, write, read
// back, close.
#include "serial_port_exchange.h"

#include <cstdio>
#include <string>
#include <vector>

#include "kernel/io_manager.h"
#include "kernel/machine.h"
#include "kernel/registry_store.h"
#include "kernel/wide_text.h"
#include "sim/nt_serial.h"

namespace tq58::tools {

namespace {

using sim::wide::toUtf8;

// In this key a value's name is the device path and its data is the COM name.
constexpr const char16_t *kSerialCommKey = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Copies the object's bytes as they lie in memory, which is the form a device control request
// takes its input structure in. T must therefore be a plain structure without pointers.
template <typename T> std::vector<uint8_t> bytesOf(const T &value)
{
    const auto *first = reinterpret_cast<const uint8_t *>(&value);
    return std::vector<uint8_t>(first, first + sizeof(T));
}

// Joins byte pairs with the low byte first: 43 00 4F 00 4D 00 33 00 00 00 becomes COM3. The
// terminating null stored with registry strings is stripped, since it would otherwise end up
// inside the path to open. An odd last byte is ignored.
std::u16string textOf(const std::vector<uint8_t> &data)
{
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

// Waits for the request to complete, so the caller can issue its requests strictly one after
// another. The output length is zero because the codes used here only set something.
NTSTATUS call(sim::IoManager &io, const sim::Handle &handle, ULONG code, std::vector<uint8_t> input)
{
    auto request = io.deviceIoControl(handle, code, std::move(input), 0);
    request->wait();
    return request->status();
}

// Shows carriage return and line feed as \r and \n, so a modem answer stays on one console line.
std::string printable(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// The modem port answers a command instead of looping it back.
bool isModemPort(const std::u16string &device)
{
    return device.find(u"tq58mdm") != std::u16string::npos;
}

// Opens the port, sets 8N1 at 115200 baud, writes the message and reads it
// back (a modem port: raises DTR and RTS, sends AT and reads the answer);
// prints what came back.
void exchange(sim::IoManager &io, const std::u16string &device, const std::u16string &comName)
{
    std::printf("  %s on %s: ", toUtf8(device).c_str(), toUtf8(comName).c_str());
    auto open = io.open(u"\\\\.\\" + comName);
    open->wait();
    if (!NT_SUCCESS(open->status())) {
        std::printf("open failed: 0x%08X\n", static_cast<unsigned>(open->status()));
        return;
    }
    sim::Handle handle = open->handle();
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    SERIAL_BAUD_RATE baud{115200};
    // In order: read interval, read multiplier, read constant, write multiplier, write constant.
    // With the multipliers at zero, a read or a write ends after 1000 ms whatever its length, so a
    // port that returns too little cannot hold up the exchange.
    SERIAL_TIMEOUTS timeouts{0, 0, 1000, 0, 1000};
    // From here on a step runs only if the one before it succeeded. The status thus keeps the
    // first failure, which is printed at the end, and the port is closed on either path.
    NTSTATUS status = call(io, handle, IOCTL_SERIAL_SET_LINE_CONTROL, bytesOf(line));
    if (NT_SUCCESS(status))
        status = call(io, handle, IOCTL_SERIAL_SET_BAUD_RATE, bytesOf(baud));
    if (NT_SUCCESS(status))
        status = call(io, handle, IOCTL_SERIAL_SET_TIMEOUTS, bytesOf(timeouts));
    const bool modem = isModemPort(device);
    if (NT_SUCCESS(status) && modem)
        status = call(io, handle, IOCTL_SERIAL_SET_DTR, {});
    if (NT_SUCCESS(status) && modem)
        status = call(io, handle, IOCTL_SERIAL_SET_RTS, {});
    std::string message = modem ? "AT\r" : "hello through " + toUtf8(comName);
    // For a modem only the length of this text is used: the read asks for its six bytes, and what
    // came back is printed without a comparison.
    std::string answer = modem ? "\r\nOK\r\n" : message;
    if (NT_SUCCESS(status)) {
        auto write = io.write(handle, std::vector<uint8_t>(message.begin(), message.end()));
        write->wait();
        status = write->status();
    }
    if (NT_SUCCESS(status)) {
        // Asks for exactly the expected number of bytes, so the read can complete when the last
        // one arrives instead of waiting for the timeout. For a loopback port, missing or altered
        // bytes show as MISMATCH.
        auto read = io.read(handle, static_cast<ULONG>(answer.size()));
        read->wait();
        std::string back(read->output().begin(), read->output().end());
        if (modem)
            std::printf("sent \"%s\", received \"%s\"\n", printable(message).c_str(), printable(back).c_str());
        else
            std::printf("wrote \"%s\", read back \"%s\" (%s)\n", message.c_str(), back.c_str(),
                        back == message ? "match" : "MISMATCH");
    } else {
        std::printf("failed: 0x%08X\n", static_cast<unsigned>(status));
    }
    auto close = io.close(handle);
    close->wait();
}

} // namespace

// Needs the functions to be started already, because the ports are found through the values they
// registered. A missing key and an empty one give the same message.
void ExchangeThroughSerialPorts(sim::Machine &machine)
{
    auto &registry = machine.component<sim::RegistryStore>();
    auto &io = machine.component<sim::IoManager>();
    sim::RegistryKeyPtr key;
    if (!NT_SUCCESS(registry.openKey(nullptr, kSerialCommKey, key))) {
        std::printf("  no serial ports\n");
        return;
    }
    std::vector<std::pair<std::u16string, std::u16string>> ports;
    sim::RegistryValue value;
    // The list is gathered completely before the first port is opened, so the index walk does not
    // depend on what an exchange does to the registry.
    for (size_t index = 0; NT_SUCCESS(registry.enumerateValue(key, index, value)); ++index)
        ports.emplace_back(value.name, textOf(value.data));
    if (ports.empty())
        std::printf("  no serial ports\n");
    for (const auto &[device, comName] : ports)
        exchange(io, device, comName);
}

} // namespace tq58::tools
