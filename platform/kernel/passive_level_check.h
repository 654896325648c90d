// The check the verifier makes on routines the driver kit allows only at
// PASSIVE_LEVEL (the registry, device interfaces, device keys and
// properties): called higher, they could touch pageable memory, so the run
// fails with a report naming the routine.
#pragma once

#include "kernel/machine.h"

#include <string>

namespace tq58::sim {

inline void requirePassiveLevel(const char *routine)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        Machine::current().verifier().fail(std::string(routine) + " called at IRQL " + std::to_string(irql) +
                                           "; it may be called only at PASSIVE_LEVEL");
}

} // namespace tq58::sim
