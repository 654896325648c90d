#include "usb/bus_timing.h"

#include <algorithm>

namespace tq58::usb {

namespace {

struct FrameBudget {
    int64_t frameTicks; // 100 ns ticks of one (micro)frame
    uint64_t slots;     // bulk packets of maximum size it carries
};

// 19 bulk packets of 64 bytes fit in a 1 ms full-speed frame, 13 of 512 in
// a 125 us high-speed microframe: 1.216 MB/s and 53.248 MB/s of payload.
FrameBudget budgetOf(UsbSpeed speed)
{
    return speed == UsbSpeed::HighSpeed ? FrameBudget{1250, 13} : FrameBudget{10000, 19};
}

} // namespace

sim::Duration ReserveBusTime(BusSchedule &schedule, sim::Duration now, uint32_t packets)
{
    if (schedule.speed == UsbSpeed::Untimed)
        return now;
    const FrameBudget budget = budgetOf(schedule.speed);
    const uint64_t ticks = static_cast<uint64_t>(std::max<int64_t>(now.count(), 0));
    // The first slot that starts at or after now; slot s of a frame starts
    // s / slots of the way into it.
    const uint64_t frame = ticks / static_cast<uint64_t>(budget.frameTicks);
    const uint64_t into = ticks % static_cast<uint64_t>(budget.frameTicks);
    const uint64_t slotInFrame =
        (into * budget.slots + static_cast<uint64_t>(budget.frameTicks) - 1) / static_cast<uint64_t>(budget.frameTicks);
    const uint64_t first = std::max(schedule.nextSlot, frame * budget.slots + slotInFrame);
    const uint64_t last = first + std::max<uint32_t>(packets, 1) - 1;
    schedule.nextSlot = last + 1;
    return sim::Duration(static_cast<int64_t>((last / budget.slots + 1) * static_cast<uint64_t>(budget.frameTicks)));
}

uint32_t PacketsFor(uint32_t bytes, uint16_t packetSize)
{
    const uint32_t size = std::max<uint16_t>(packetSize, 1);
    return std::max<uint32_t>((bytes + size - 1) / size, 1);
}

} // namespace tq58::usb
