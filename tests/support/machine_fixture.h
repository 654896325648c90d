// A fresh simulated machine per test, with helpers that most test areas share.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "kernel/machine.h"

namespace tq58::test {

using namespace std::chrono_literals;
using sim::Duration;

// The seed of every test machine that does not choose its own: TQ58_SEED
// when it is set (CI runs the suites again under a few), else 0. A test that
// must hold for every seed sweeps seeds itself.
inline uint64_t defaultTestSeed()
{
    static const uint64_t seed = [] {
        const char *text = std::getenv("TQ58_SEED");
        if (text == nullptr || *text == '\0')
            return uint64_t{0};
        char *end = nullptr;
        errno = 0;
        unsigned long long value = std::strtoull(text, &end, 0);
        if (errno != 0 || *end != '\0' || *text == '-') {
            std::fprintf(stderr, "TQ58_SEED=\"%s\" is no seed (a number is)\n", text);
            std::abort();
        }
        return uint64_t{value};
    }();
    return seed;
}

// Options for a test machine: the given seed or the default one, and the
// given number of processors; reports that never reached the test thread
// become test failures instead of aborting the process.
inline sim::MachineOptions testMachineOptions(std::optional<uint64_t> seed = std::nullopt, unsigned processors = 1)
{
    sim::MachineOptions options;
    options.seed = seed.value_or(defaultTestSeed());
    options.processors = processors;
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

// The processor counts that concurrency tests run under.
inline const auto kProcessorCounts = ::testing::Values(1u, 2u, 4u);

// One run of a seed sweep over processor counts: (processors, seed), as
// ::testing::Combine(kProcessorCounts, seeds) gives them.
using ProcessorsAndSeed = std::tuple<unsigned, uint64_t>;

inline sim::MachineOptions testMachineOptions(const ProcessorsAndSeed &run)
{
    return testMachineOptions(std::get<1>(run), std::get<0>(run));
}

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
