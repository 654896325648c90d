// The serial ports the started functions registered, each opened as an
// application would and a short message looped through it.
#pragma once

namespace tq58::sim {
class Machine;
}

namespace tq58::tools {

void ExchangeThroughSerialPorts(sim::Machine &machine);

} // namespace tq58::tools
