// Non-paged pool of the simulated machine, with tags, accounting per tag and
// per owner (the driver image that allocated), fault injection and the
// verifier's pool checks.
//
// Owner of an allocation: the owner passed to allocate(); else, for the
// exported Ex routines, the image (shared object) that called them, named by
// its file name without the extension ("tq58mdm"); else the innermost
// OwnerScope of the calling thread; else "kernel".
//
// Freed blocks stay in a quarantine (filled with a pattern, poisoned under
// AddressSanitizer) so that a second free of the same block is recognised.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/machine.h"

namespace tq58::sim {

struct PoolBlockInfo {
    const void *address = nullptr;
    size_t size = 0;
    ULONG tag = 0;
    std::string owner;
    uint64_t serial = 0;   // allocation number, from 1
    Duration allocatedAt{};
};

struct PoolUsage {
    size_t liveBlocks = 0;
    size_t liveBytes = 0;
    size_t peakBytes = 0;
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t injectedFailures = 0;
};

// A rule that makes matching allocations fail (return NULL). Matching: tag 0
// and empty owner match anything. Of the matching allocations the first
// `skip` pass; after that every `everyNth` one fails (1: each), or, with
// everyNth 0, each fails with probability permille/1000 drawn from the
// machine's seed. At most maxFailures failures per rule.
struct PoolFaultRule {
    ULONG tag = 0;
    std::string owner;
    uint64_t skip = 0;
    uint64_t everyNth = 1;
    unsigned permille = 0;
    uint64_t maxFailures = UINT64_MAX;
};

// The value the bytes of a new block hold (allocation does not zero).
constexpr unsigned char kPoolFillPattern = 0xA5;

class Pool {
public:
    explicit Pool(Machine &machine);
    ~Pool();

    // NULL when a fault rule fails it. Never fails for NonPagedPoolMustSucceed.
    void *allocate(POOL_TYPE type, size_t size, ULONG tag, const std::string &owner = "");
    // tag: when given, must match the block's tag.
    void free(void *p, std::optional<ULONG> tag = std::nullopt);
    // As the Ex routines do: owner taken from the calling image.
    void *allocateFromCaller(POOL_TYPE type, size_t size, ULONG tag, const void *returnAddress);

    bool isLive(const void *p) const;
    std::optional<PoolBlockInfo> blockContaining(const void *p) const;
    std::vector<PoolBlockInfo> liveBlocks(const std::string &owner = "") const;
    PoolUsage usageByTag(ULONG tag) const;
    PoolUsage usageByOwner(const std::string &owner) const;
    PoolUsage total() const;

    // Text listing live blocks by owner and tag (all owners when empty).
    std::string leakReport(const std::string &owner = "") const;
    // Verifier failure when owner still holds any block.
    void checkNoLeaks(const std::string &owner);

    // Fault injection.
    int addFaultRule(PoolFaultRule rule);
    void removeFaultRule(int id);
    void clearFaultRules();

    // Runs before a block is released, with the block's extent, so that
    // subsystems can fail the run when something of theirs is still live
    // inside it (a queued IRP, an attached device...).
    void addFreeHook(std::function<void(const void *begin, size_t size)> hook);
    // Runs once every free hook has passed, just before the block goes: for
    // forgetting what a subsystem knew about objects inside it.
    void addReleaseHook(std::function<void(const void *begin, size_t size)> hook);

    // Sets the owner of allocations made by platform code on the current
    // logical thread while it lives (e.g. while a driver's routine runs).
    class OwnerScope {
    public:
        OwnerScope(Pool &pool, std::string owner);
        ~OwnerScope();
        OwnerScope(const OwnerScope &) = delete;
        OwnerScope &operator=(const OwnerScope &) = delete;

    private:
        Pool &pool_;
    };

    // "TQgz" for the tag the kit writes as 'zgQT'.
    static std::string tagText(ULONG tag);
    // The owner name of the image containing a code address.
    static std::string imageOwner(const void *codeAddress);

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace tq58::sim
