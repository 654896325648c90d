// Driver-object extensions: per-driver context areas, each identified by the
// address its client chose, that live exactly as long as the driver object.
#include "kernel_api.h"

#include "kernel/io_objects.h"
#include "kernel/machine.h"
#include "kernel/scheduler_internal.h"

#include <cstddef>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tq58::sim {

namespace {

// What the kernel knew inside an area that goes: its timers and the
// dispatcher objects and DPCs initialised in it, as for a pool block.
void forgetKernelObjectsIn(Machine &machine, const std::vector<std::max_align_t> &area)
{
    SchedulerState &s = machine.scheduler().state();
    const char *begin = reinterpret_cast<const char *>(area.data());
    size_t size = area.size() * sizeof(std::max_align_t);
    s.kernelTimers.erase(s.kernelTimers.lower_bound(reinterpret_cast<const KTIMER *>(begin)),
                         s.kernelTimers.lower_bound(reinterpret_cast<const KTIMER *>(begin + size)));
    s.forgetObjects(begin, size);
}

class DriverObjectExtensions {
public:
    explicit DriverObjectExtensions(Machine &machine) : state_(std::make_shared<State>())
    {
        // The I/O objects may delete a driver object after this component is
        // gone, so the hook keeps the state alive by itself.
        // The machine outlives its components. A mutex or event a driver kept
        // in its extension is forgotten with the area, or a later block at the
        // same address would seem to hold it.
        std::shared_ptr<State> state = state_;
        Machine *owner = &machine;
        machine.component<IoObjects>().addDriverObjectDeleteHook([state, owner](PDRIVER_OBJECT driver) {
            auto it = state->areas.lower_bound({driver, nullptr});
            while (it != state->areas.end() && it->first.first == driver) {
                forgetKernelObjectsIn(*owner, it->second);
                it = state->areas.erase(it);
            }
        });
    }

    NTSTATUS allocate(PDRIVER_OBJECT driver, PVOID client, ULONG size, PVOID *extension)
    {
        Key key{driver, client};
        if (state_->areas.count(key) != 0)
            return STATUS_OBJECT_NAME_COLLISION;
        // Whole max_align_t units, zero-filled: aligned as pool memory is.
        std::size_t units = (static_cast<std::size_t>(size) + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        std::vector<std::max_align_t> area(units == 0 ? 1 : units);
        memset(area.data(), 0, area.size() * sizeof(std::max_align_t));
        *extension = area.data();
        state_->areas.emplace(key, std::move(area));
        return STATUS_SUCCESS;
    }

    PVOID find(PDRIVER_OBJECT driver, PVOID client) const
    {
        auto it = state_->areas.find({driver, client});
        return it == state_->areas.end() ? nullptr : it->second.data();
    }

private:
    using Key = std::pair<const void *, const void *>;
    struct State {
        std::map<Key, std::vector<std::max_align_t>> areas;
    };
    std::shared_ptr<State> state_;
};

} // namespace

} // namespace tq58::sim

using tq58::sim::DriverObjectExtensions;
using tq58::sim::Machine;

NTKERNELAPI NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                                     ULONG DriverObjectExtensionSize, PVOID *DriverObjectExtension)
{
    if (DriverObjectExtension == nullptr)
        return STATUS_INVALID_PARAMETER;
    *DriverObjectExtension = nullptr;
    if (DriverObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    return Machine::current().component<DriverObjectExtensions>().allocate(
        DriverObject, ClientIdentificationAddress, DriverObjectExtensionSize, DriverObjectExtension);
}

NTKERNELAPI PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress)
{
    if (DriverObject == nullptr)
        return nullptr;
    return Machine::current().component<DriverObjectExtensions>().find(DriverObject, ClientIdentificationAddress);
}
