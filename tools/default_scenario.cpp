// The default scenario of the simulator command.
#include <cstdio>

#include "kernel/machine.h"
#include "simulator_options.h"

namespace tq58::tools {

int runDefaultScenario(const SimulatorOptions &options)
{
    sim::MachineOptions machineOptions;
    machineOptions.seed = options.seed;
    sim::Machine machine(machineOptions);

    std::printf("tq58sim: simulated machine booted (seed %llu)\n",
                static_cast<unsigned long long>(options.seed));
    machine.runUntilIdle();
    std::printf("virtual time: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(machine.now()).count()));
    return 0;
}

} // namespace tq58::tools
