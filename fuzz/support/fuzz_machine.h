// What every fuzz target shares: a simulated machine whose verifier reports
// end the run as a crash (so libFuzzer keeps the input), and the checks that
// an input left nothing behind.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "kernel/machine.h"

namespace tq58::fuzz {

// Machine options for a fuzz run: the fixed scheduling order, so that an
// input always takes the same path, and reports that no code path caught
// abort the run.
sim::MachineOptions fuzzMachineOptions();

// Ends the run as a crash with the verifier's report.
[[noreturn]] void crash(const std::string &report);

// Runs body; a verifier report (a broken kernel rule, a leak, a deadlock)
// becomes a crash. Returns what body returned.
template <class Body> auto reportingFailures(Body &&body) -> decltype(body())
{
    try {
        return body();
    } catch (const sim::VerifierFailure &failure) {
        crash(failure.what());
    }
}

// Runs body(machine) on a machine of its own for one input, with verifier
// reports as crashes.
template <class Body> void onFreshMachine(Body &&body)
{
    sim::Machine machine(fuzzMachineOptions());
    reportingFailures([&] {
        body(machine);
        return 0;
    });
}

// Pool live blocks with the given tag must be back to what they were.
void expectPoolTagBalance(sim::Machine &machine, unsigned long tag, size_t liveBefore, const char *what);

} // namespace tq58::fuzz
