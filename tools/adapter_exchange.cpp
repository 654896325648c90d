// The simulator command's look at a USB-serial adapter's COM port.
#include "adapter_exchange.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/io_manager.h"
#include "kernel/registry_store.h"
#include "sim/nt_serial.h"

namespace tq58::tools {

namespace {

// Serial drivers list their ports here: a value's name is the device's name and its data is the
// COM name.
const std::u16string kSerialCommKey = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// For printing only. Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair gives
// two. Paths are opened with the wide text instead.
std::string narrow(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Registry strings usually carry their terminator in the data: "COM3" is stored as 10 bytes,
// becomes five units and loses the last one here. A zero left at the end would go into the device
// path and make an empty name look non-empty. An odd last byte is dropped by the division.
std::u16string stringValue(const sim::RegistryValue &value)
{
    std::u16string text(value.data.size() / 2, u'\0');
    std::memcpy(text.data(), value.data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

// The COM name of the first registered port, after printing them all.
std::u16string printComNames(sim::RegistryStore &registry)
{
    std::u16string first;
    sim::RegistryKeyPtr key;
    // A missing key gives the same empty result as a key without names, which the caller reports
    // as no COM port.
    if (!NT_SUCCESS(registry.openKey(nullptr, kSerialCommKey, key)))
        return first;
    sim::RegistryValue value;
    // The first index that fails ends the list.
    for (std::size_t i = 0; NT_SUCCESS(registry.enumerateValue(key, i, value)); ++i) {
        std::u16string name = stringValue(value);
        std::printf("  SERIALCOMM: %s = %s\n", narrow(value.name).c_str(), narrow(name).c_str());
        if (first.empty())
            first = name;
    }
    return first;
}

// Line ends are spelled out so that the text stays on one output line. Other unprintable bytes
// become '.', which can't be told from a real full stop, so comparisons use the bytes and not this
// text.
std::string printable(const std::vector<uint8_t> &bytes)
{
    std::string text;
    for (uint8_t byte : bytes) {
        if (byte == '\r')
            text += "\\r";
        else if (byte == '\n')
            text += "\\n";
        else
            text.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.');
    }
    return text;
}

// Copies the object's memory as it is, padding included, to make the input buffer of a device
// control request. Fit for plain structures only.
template <typename T> std::vector<uint8_t> bytesOf(const T &value)
{
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Waits for the request first, so its handle, information and output may be read once this returns
// true. It asks for STATUS_SUCCESS exactly: NT_SUCCESS would also accept STATUS_TIMEOUT (0x102),
// with which a serial read can end short of data.
bool succeeded(const char *what, const sim::Request &request)
{
    request->wait();
    if (request->status() == STATUS_SUCCESS)
        return true;
    std::printf("  %s failed: 0x%08X\n", what, static_cast<unsigned>(request->status()));
    return false;
}

const char *requestName(uint8_t request)
{
    namespace uart = devices::vendor_uart;
    switch (request) {
    case uart::kIfcEnable:
        return "IFC_ENABLE";
    case uart::kSetBaudDiv:
        return "SET_BAUDDIV";
    case uart::kSetLineCtl:
        return "SET_LINE_CTL";
    case uart::kSetMhs:
        return "SET_MHS";
    case uart::kGetProps:
        return "GET_PROPS";
    case uart::kReset:
        return "RESET";
    case uart::kPurge:
        return "PURGE";
    case uart::kSetFlow:
        return "SET_FLOW";
    case uart::kSetChars:
        return "SET_CHARS";
    default:
        // The caller prints the number beside the name, so an unlisted request can still be
        // identified.
        return "request";
    }
}

// `from` is the length of the request list at an earlier moment, and entries from there on are the
// ones added since. This relies on the list only growing.
void printVendorRequests(const devices::VendorUartDevice &adapter, size_t from)
{
    auto requests = adapter.vendorRequests();
    for (size_t i = from; i < requests.size(); ++i) {
        const auto &setup = requests[i];
        if (setup.bRequest == devices::vendor_uart::kGetMdmSts)
            continue; // the modem-status poller's
        std::printf("    %-12s (0x%02X) wValue 0x%04X wLength %u\n", requestName(setup.bRequest), setup.bRequest,
                    setup.wValue, setup.wLength);
    }
}

} // namespace

bool showVendorUartExchange(sim::Machine &machine, const devices::VendorUartDevice &adapter)
{
    auto &io = machine.component<sim::IoManager>();
    std::u16string com = printComNames(machine.component<sim::RegistryStore>());
    if (com.empty()) {
        std::printf("  no COM port registered\n");
        return false;
    }
    std::u16string path = u"\\\\.\\" + com;
    // Taken before the open, because the driver may already talk to the adapter while opening.
    size_t mark = adapter.vendorRequests().size();
    auto open = io.open(path);
    if (!succeeded("open", open))
        return false;
    sim::Handle handle = open->handle();
    std::printf("  opened %s\n", narrow(path).c_str());
    printVendorRequests(adapter, mark);

    // Moved forward so that the next listing leaves out the requests of the open.
    mark = adapter.vendorRequests().size();
    SERIAL_BAUD_RATE baud{115200};
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    // The third field is the constant part of the total read timeout: a read ends after 1000 ms
    // however many bytes it asks for. Without it, a read for bytes that never come back would stay
    // pending. The zeros leave the interval and write timeouts off.
    SERIAL_TIMEOUTS timeouts{0, 0, 1000, 0, 0};
    // The requests go out one at a time, each waited for, and the first failure keeps the rest
    // from being sent.
    if (!succeeded("SET_BAUD_RATE", io.deviceIoControl(handle, IOCTL_SERIAL_SET_BAUD_RATE, bytesOf(baud), 0)) ||
        !succeeded("SET_LINE_CONTROL", io.deviceIoControl(handle, IOCTL_SERIAL_SET_LINE_CONTROL, bytesOf(line), 0)) ||
        !succeeded("SET_TIMEOUTS", io.deviceIoControl(handle, IOCTL_SERIAL_SET_TIMEOUTS, bytesOf(timeouts), 0)))
        return false;
    std::printf("  115200 baud, 8N1:\n");
    printVendorRequests(adapter, mark);

    const std::string text = "hello through the loopback\r\n";
    std::vector<uint8_t> data(text.begin(), text.end());
    auto write = io.write(handle, data);
    if (!succeeded("write", write))
        return false;
    std::printf("  wrote %zu bytes: \"%s\"\n", static_cast<size_t>(write->information()), printable(data).c_str());
    // What the adapter itself received, to compare with what was handed to the port.
    std::printf("  bulk OUT carried: \"%s\"\n", printable(adapter.received(devices::kVendorUartBulkOut)).c_str());
    // Asks for as many bytes as were written (28), so it can complete as soon as the whole line
    // has come round.
    auto read = io.read(handle, static_cast<ULONG>(data.size()));
    if (!succeeded("read", read))
        return false;
    std::printf("  read %zu bytes back: \"%s\"\n", read->output().size(), printable(read->output()).c_str());

    auto close = io.close(handle);
    close->wait();
    std::printf("  closed\n");
    // Steps that all succeeded are not enough: the bytes must also match.
    return read->output() == data;
}

} // namespace tq58::tools
