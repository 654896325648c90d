#include "fuzz_machine.h"

namespace tq58::fuzz {

sim::MachineOptions fuzzMachineOptions()
{
    sim::MachineOptions options;
    options.seed = 0;
    // A long trace only costs time: the hash still covers every event.
    options.traceLimit = 64;
    // Fewer worker threads make a machine cheaper to build.
    options.criticalWorkers = 1;
    options.delayedWorkers = 1;
    options.onUnreportedFailure = [](const std::string &report) { crash(report); };
    return options;
}

void crash(const std::string &report)
{
    std::fprintf(stderr, "tq58 fuzz: verifier report:\n%s\n", report.c_str());
    std::fflush(stderr);
    std::abort();
}

void expectPoolTagBalance(sim::Machine &machine, unsigned long tag, size_t liveBefore, const char *what)
{
    size_t live = machine.pool().usageByTag(static_cast<ULONG>(tag)).liveBlocks;
    if (live != liveBefore)
        crash(std::string(what) + ": " + std::to_string(live - liveBefore) + " pool blocks left\n" +
              machine.pool().leakReport());
}

} // namespace tq58::fuzz
