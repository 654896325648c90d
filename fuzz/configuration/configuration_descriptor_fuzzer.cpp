// Configuration descriptors as a device sends them, read by the framework at
// START: the hub reads them when the device is plugged in, the framework
// reads, rewrites (per OsVersionCode and registry parameter), builds its tree,
// binds an interface and selects the configuration, then the device is
// stopped, restarted and removed.
//
// Input: byte 0 the OsVersionCode (0..7), byte 1 MinimumIntPipeInterval,
// byte 2 the Configuration parameter (low two bits), whether the device has
// a second configuration (bit 2) and whether its device descriptor claims
// one configuration more than it has (bit 3); the rest is the descriptor set.
// With a second configuration the first ends where its own wTotalLength says
// (when that lies inside the input).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework_stack.h"
#include "fuzz_machine.h"
#include "handset/handset_device.h"

namespace {

using namespace tq58;

struct Input {
    fuzz::StackSettings settings;
    std::vector<std::vector<uint8_t>> configurations;
    uint8_t claimedConfigurations = 0;
};

bool decode(const uint8_t *data, size_t size, Input &input)
{
    if (size < 3)
        return false;
    input.settings.osVersionCode = data[0] % 8;
    if (data[1] != 0)
        input.settings.driverValues.emplace_back(u"MinimumIntPipeInterval", data[1]);
    if ((data[2] & 3) != 0)
        input.settings.driverValues.emplace_back(u"Configuration", data[2] & 3);
    const uint8_t *body = data + 3;
    size_t length = size - 3;
    if ((data[2] & 4) != 0 && length >= 4) {
        size_t first = body[2] | body[3] << 8;
        if (first >= 4 && first < length) {
            input.configurations.emplace_back(body, body + first);
            body += first;
            length -= first;
        }
    }
    input.configurations.emplace_back(body, body + length);
    input.claimedConfigurations = static_cast<uint8_t>(input.configurations.size() + ((data[2] & 8) != 0 ? 1 : 0));
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input;
    if (!decode(data, size, input))
        return -1;
    std::vector<uint8_t> deviceDescriptor = devices::handsetDeviceDescriptor({});
    deviceDescriptor[17] = input.claimedConfigurations;

    sim::Machine machine(fuzz::fuzzMachineOptions());
    fuzz::reportingFailures([&] {
        auto device = std::make_shared<devices::ScriptableDevice>(deviceDescriptor, input.configurations);
        fuzz::FrameworkStack stack(machine, device, input.settings);
        if (!NT_SUCCESS(stack.addStatus()))
            return 0;
        if (NT_SUCCESS(stack.start()) && NT_SUCCESS(stack.sendPnp(IRP_MN_QUERY_STOP_DEVICE)) &&
            NT_SUCCESS(stack.sendPnp(IRP_MN_STOP_DEVICE)))
            stack.start();
        return 0;
    });
    return 0;
}
