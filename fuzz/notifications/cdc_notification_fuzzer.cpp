// Notifications as a CDC ACM or MCPC modem function sends them on its
// interrupt-IN pipe, taken by the serial driver's notification engine: each
// notification reassembled from its packets and dispatched (SERIAL_STATE to
// the port's modem status and the wait on it, the network, response and
// ring notifications, the MCPC mode report and confirmations, anything else
// to the other-notification slot), and the waiters the MCPC activation at
// START registers answered by whatever the device sends.
//
// Input: byte 0 flags: bit 0 the function is an MCPC one, bits 1-3 the
// interrupt pipe's packet size (8, 16, 64, 10, 1, 128, 200 or 1023 bytes:
// sizes that split a notification anywhere, and packets larger than any
// notification the driver takes), bit 4 an application waits on the
// modem-line events while the notifications come; byte 1 how
// many of the messages the function sends in answer to the operational-mode
// request at START (MCPC only); then the messages, each a length byte and
// that many bytes (as many as the input has). Each message goes out as
// packets of the pipe's size, one that fills its last packet without a
// terminating short packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_machine.h"
#include "modem_function.h"
#include "serial_port.h"

namespace {

using namespace tq58;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaximumMessages = 32;
constexpr uint16_t kPacketSizes[] = {8, 16, 64, 10, 1, 128, 200, 1023};
constexpr ULONG kModemLineEvents = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING;

struct Input {
    fuzz::ModemFunctionOptions function;
    bool waitOnLines = false;
    size_t answers = 0;
    std::vector<Bytes> messages;
};

bool decode(const uint8_t *data, size_t size, Input &input)
{
    if (size < 2)
        return false;
    input.function.mcpc = (data[0] & 1) != 0;
    input.function.notifyPacketSize = kPacketSizes[(data[0] >> 1) & 7];
    input.waitOnLines = (data[0] & 0x10) != 0;
    input.answers = input.function.mcpc ? data[1] : 0;
    size_t at = 2;
    while (at < size && input.messages.size() < kMaximumMessages) {
        size_t length = std::min<size_t>(data[at], size - at - 1);
        input.messages.emplace_back(data + at + 1, data + at + 1 + length);
        at += 1 + length;
    }
    input.answers = std::min(input.answers, input.messages.size());
    return true;
}

Bytes dword(ULONG value)
{
    Bytes bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

void run(sim::Machine &machine, const Input &input)
{
    auto device = std::make_shared<fuzz::ModemFunctionDevice>(input.function);
    // The first operational-mode request is answered with the first
    // messages, in place of the function's confirmation.
    size_t next = 0;
    device->onModeRequest = [&](uint8_t) {
        for (; next < input.answers; ++next)
            device->pushIn(fuzz::kModemNotifyIn, input.messages[next]);
    };
    fuzz::SerialPort port(machine, device);
    if (!port.started())
        fuzz::crash("the modem function did not start");
    if (!port.open())
        fuzz::crash("the modem port did not open");
    sim::Request wait;
    if (input.waitOnLines) {
        port.control(IOCTL_SERIAL_SET_WAIT_MASK, dword(kModemLineEvents), 0);
        wait = port.startControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
    }
    for (size_t i = std::max(next, input.answers); i < input.messages.size(); ++i) {
        device->pushIn(fuzz::kModemNotifyIn, input.messages[i]);
        machine.runUntilIdle();
    }
    port.control(IOCTL_SERIAL_GET_MODEMSTATUS, {}, sizeof(ULONG));
    if (wait != nullptr)
        port.finish(wait, std::chrono::milliseconds(10));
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
