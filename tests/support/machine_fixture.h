// A fresh simulated machine per test, with helpers that most test areas share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kernel/machine.h"

namespace tq58::test {

using namespace std::chrono_literals;
using sim::Duration;

// Options for a test machine: reports that never reached the test thread
// become test failures instead of aborting the process.
inline sim::MachineOptions testMachineOptions(uint64_t seed = 0)
{
    sim::MachineOptions options;
    options.seed = seed;
    options.onUnreportedFailure = [](const std::string &report) {
        ADD_FAILURE() << "verifier report that no test saw:\n" << report;
    };
    return options;
}

class MachineTest : public ::testing::Test {
protected:
    // Override to change the machine a test gets.
    virtual sim::MachineOptions machineOptions() { return testMachineOptions(); }

    void SetUp() override { machine_ = std::make_unique<sim::Machine>(machineOptions()); }
    void TearDown() override { machine_.reset(); }

    sim::Machine &machine() { return *machine_; }

    std::unique_ptr<sim::Machine> machine_;
};

// One tick of a test machine's clock (KeQueryTimeIncrement, 15.625 ms):
// timers, wait time-outs and delays expire on these.
constexpr Duration kTick{sim::kDefaultTimeIncrement};

// A due time or time-out the kernel reads as relative (negative).
inline LARGE_INTEGER relativeTime(Duration d)
{
    LARGE_INTEGER value;
    value.QuadPart = -d.count();
    return value;
}

// Runs fn and expects a verifier failure whose report contains text.
inline ::testing::AssertionResult failsVerifier(const std::function<void()> &fn, const std::string &text)
{
    try {
        fn();
    } catch (const sim::VerifierFailure &failure) {
        std::string report = failure.what();
        if (report.find(text) != std::string::npos)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "verifier report lacks \"" << text << "\":\n" << report;
    }
    return ::testing::AssertionFailure() << "no verifier failure (expected one mentioning \"" << text << "\")";
}

} // namespace tq58::test
