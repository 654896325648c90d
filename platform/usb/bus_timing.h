// The bus time of bulk and interrupt transfers: each packet takes one slot
// of its (micro)frame's bulk budget, a device's packets go in order, and a
// transfer completes at the end of the (micro)frame that carried its last
// packet, when the host controller's interrupt reports it.
#pragma once

#include <cstdint>

#include "kernel/machine.h"
#include "usb/host_controller.h"

namespace tq58::usb {

// One device's place on the bus: the first packet slot not yet taken,
// counted from time 0 in slots of its speed.
struct BusSchedule {
    UsbSpeed speed = UsbSpeed::Untimed;
    uint64_t nextSlot = 0;
};

// Takes `packets` slots (at least one: a zero-length packet takes its slot
// too) from the first free one at or after `now`; returns the time the
// transfer completes. Untimed: `now`, and nothing is taken.
sim::Duration ReserveBusTime(BusSchedule &schedule, sim::Duration now, uint32_t packets);

// The packets a transfer of `bytes` needs with packets of `packetSize`:
// full ones and a short last one, or one zero-length packet.
uint32_t PacketsFor(uint32_t bytes, uint16_t packetSize);

} // namespace tq58::usb
