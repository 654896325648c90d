// Non-paged pool: tagged blocks with owners, accounting, fault injection,
// a quarantine for freed blocks, and the Ex pool routines.
#include "kernel/scheduler_internal.h"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "kernel/address_sanitizer.h"
#if defined(TQ58_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define TQ58_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TQ58_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TQ58_POISON(p, n) ((void)(p), (void)(n))
#define TQ58_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tq58::sim {

namespace {

constexpr ULONG kProtectedPool = 0x80000000u;
constexpr ULONG kDefaultTag = 0x656E6F4E; // 'None'
constexpr unsigned char kFreedPattern = 0xDD;
constexpr size_t kQuarantineBytes = 32u << 20;
constexpr size_t kQuarantineBlocks = 20000;

struct Block {
    size_t size;
    POOL_TYPE type;
    ULONG tag;
    std::string owner;
    uint64_t serial;
    Duration allocatedAt;
};

struct FreedBlock {
    size_t size;
    ULONG tag;
    std::string owner;
    std::string freedBy;
    Duration freedAt;
};

struct Rule {
    int id;
    PoolFaultRule rule;
    uint64_t matched = 0;
    uint64_t failed = 0;
};

void addUsage(PoolUsage &u, size_t size)
{
    u.liveBlocks++;
    u.liveBytes += size;
    u.allocations++;
    if (u.liveBytes > u.peakBytes)
        u.peakBytes = u.liveBytes;
}

void removeUsage(PoolUsage &u, size_t size)
{
    u.liveBlocks--;
    u.liveBytes -= size;
    u.frees++;
}

// Only its address matters: imageOwner uses it to find the image that holds the platform itself.
void platformAnchor() {}

// Paged pool types have the low bit set (PagedPool, PagedPoolCacheAligned...).
bool isPaged(POOL_TYPE type)
{
    return (type & 1) != 0;
}

// Paged pool may be touched only below DISPATCH_LEVEL, where a page fault
// can be served.
KIRQL currentIrql()
{
    LogicalThread *self = tlsThread;
    return self == nullptr ? PASSIVE_LEVEL : self->irql();
}

} // namespace

struct Pool::State {
    Machine &machine;
    std::map<uintptr_t, Block> live;
    std::map<uintptr_t, FreedBlock> quarantine;
    std::deque<uintptr_t> quarantineOrder;
    size_t quarantineBytes = 0;
    uint64_t serial = 0;
    std::map<ULONG, PoolUsage> byTag;
    std::map<std::string, PoolUsage> byOwner;
    PoolUsage total;
    std::vector<Rule> rules;
    int nextRuleId = 1;
    std::mt19937_64 rng;
    std::vector<std::function<void(const void *, size_t)>> freeHooks;
    std::vector<std::function<void(const void *, size_t)>> releaseHooks;
    // A stack of owner names for each thread, innermost last; the null key serves code without a
    // logical thread.
    std::map<const LogicalThread *, std::vector<std::string>> scopes;

    // Seeded from the machine's options, so the same seed and the same sequence of requests give
    // the same random failures.
    State(Machine &m) : machine(m), rng(m.options().seed ^ 0x5DEECE66DULL) {}

    std::string scopeOwner() const
    {
        auto it = scopes.find(tlsThread);
        if (it != scopes.end() && !it->second.empty())
            return it->second.back();
        return "kernel";
    }

    // The first rule that fails the request ends the search, so later rules neither see nor count
    // it.
    bool injectFailure(ULONG tag, const std::string &owner)
    {
        for (Rule &r : rules) {
            if (r.rule.tag != 0 && r.rule.tag != tag)
                continue;
            if (!r.rule.owner.empty() && r.rule.owner != owner)
                continue;
            r.matched++;
            if (r.matched <= r.rule.skip || r.failed >= r.rule.maxFailures)
                continue;
            // With skip 2 and everyNth 3, the fifth match fails (5 - 2 = 3), then the eighth,
            // until maxFailures is reached. With everyNth 0 a number from 0 to 999 is drawn, so
            // permille 250 fails about a quarter and 1000 all of them.
            bool fail =
                r.rule.everyNth > 0 ? (r.matched - r.rule.skip) % r.rule.everyNth == 0 : rng() % 1000 < r.rule.permille;
            if (fail) {
                r.failed++;
                return true;
            }
        }
        return false;
    }

    void releaseOldest()
    {
        uintptr_t p = quarantineOrder.front();
        quarantineOrder.pop_front();
        auto it = quarantine.find(p);
        if (it == quarantine.end())
            return;
        quarantineBytes -= it->second.size;
        // The poison from Pool::free has to go before the C allocator takes the memory back; a
        // block of size 0 has one real byte.
        TQ58_UNPOISON(reinterpret_cast<void *>(p), it->second.size ? it->second.size : 1);
        std::free(reinterpret_cast<void *>(p));
        quarantine.erase(it);
    }
};

Pool::Pool(Machine &machine) : s_(std::make_unique<State>(machine)) {}

Pool::~Pool()
{
    // Blocks still live are freed without a report; checkNoLeaks has to run earlier to find them.
    for (auto &[p, block] : s_->live)
        std::free(reinterpret_cast<void *>(p));
    while (!s_->quarantineOrder.empty())
        s_->releaseOldest();
}

// Reads the low byte first, so 0x656E6F4E gives N, o, n, e. The mask drops the top bit of each
// byte, so a tag with kProtectedPool set prints the same as without it.
std::string Pool::tagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0x7F);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

// An empty result means an unknown address or the platform's own code, and allocate then falls
// back to the scope's owner.
std::string Pool::imageOwner(const void *codeAddress)
{
    // Every pool allocation and IRP asks this of its caller: _dl_find_object
    // looks the address up among the loaded images' ranges, where dladdr
    // would also search the image's symbols.
    dl_find_object found{};
    if (_dl_find_object(const_cast<void *>(codeAddress), &found) != 0)
        return "";
    dl_find_object platform{};
    if (_dl_find_object(reinterpret_cast<void *>(&platformAnchor), &platform) == 0 &&
        platform.dlfo_map_start == found.dlfo_map_start)
        return "";
    // The program itself has no name in its link map: dladdr gives argv[0].
    const char *path = found.dlfo_link_map != nullptr && found.dlfo_link_map->l_name != nullptr &&
                               found.dlfo_link_map->l_name[0] != '\0'
                           ? found.dlfo_link_map->l_name
                           : program_invocation_name;
    if (path == nullptr)
        return "";
    std::string name = path;
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos)
        name = name.substr(slash + 1);
    // Cuts at the first dot: disk.sys.so becomes disk.
    size_t dot = name.find('.');
    if (dot != std::string::npos)
        name = name.substr(0, dot);
    return name;
}

void *Pool::allocate(POOL_TYPE type, size_t size, ULONG tag, const std::string &owner)
{
    State &s = *s_;
    std::string who = owner.empty() ? s.scopeOwner() : owner;
    KIRQL irql = currentIrql();
    // The IRQL checks come before fault injection, so misuse is reported even for a request that
    // would be made to fail.
    if (irql > DISPATCH_LEVEL)
        s.machine.verifier().fail("pool allocation ('" + tagText(tag) + "') at IRQL " + std::to_string(irql));
    if (isPaged(type) && irql >= DISPATCH_LEVEL)
        s.machine.verifier().fail("paged pool allocated at DISPATCH_LEVEL or above: '" + tagText(tag) + "', " +
                                  std::to_string(size) + " bytes, by " + who + " at IRQL " + std::to_string(irql));
    // Must-succeed requests never reach injectFailure, so they do not use up a rule's skip or
    // match counts either.
    if (type != NonPagedPoolMustSucceed && s.injectFailure(tag, who)) {
        s.byTag[tag].injectedFailures++;
        s.byOwner[who].injectedFailures++;
        s.total.injectedFailures++;
        s.machine.trace().record("pool failure '" + tagText(tag) + "' " + std::to_string(size) + " bytes for " + who);
        return nullptr;
    }
    // A request for 0 bytes still gets a real byte, and so a distinct address that Pool::free can
    // look up.
    void *p = std::malloc(size ? size : 1);
    if (p == nullptr)
        return nullptr;
    std::memset(p, kPoolFillPattern, size);
    // A block freed earlier at this address has left the quarantine.
    s.quarantine.erase(reinterpret_cast<uintptr_t>(p));
    Block block{size, type, tag, who, ++s.serial, s.machine.now()};
    s.live.emplace(reinterpret_cast<uintptr_t>(p), block);
    // Pool::free takes the same size off the same three counters, using the tag and owner stored
    // in the block rather than the caller's.
    addUsage(s.byTag[tag], size);
    addUsage(s.byOwner[who], size);
    addUsage(s.total, size);
    return p;
}

void *Pool::allocateFromCaller(POOL_TYPE type, size_t size, ULONG tag, const void *returnAddress)
{
    return allocate(type, size, tag, imageOwner(returnAddress));
}

// Checks come first, then the hooks, then the block moves from live to the quarantine. Its memory
// goes back to the C allocator only in releaseOldest, so until then a late access or second free
// cannot hit another owner's block.
void Pool::free(void *p, std::optional<ULONG> tag)
{
    State &s = *s_;
    Verifier &verifier = s.machine.verifier();
    if (p == nullptr)
        verifier.fail("ExFreePool of a NULL pointer");
    KIRQL irql = currentIrql();
    if (irql > DISPATCH_LEVEL)
        verifier.fail("ExFreePool at IRQL " + std::to_string(irql));
    auto key = reinterpret_cast<uintptr_t>(p);
    auto it = s.live.find(key);
    if (it == s.live.end()) {
        // A second free is recognised only while the block is in quarantine; after its release the
        // address is unknown, or belongs to a newer block.
        auto freed = s.quarantine.find(key);
        if (freed != s.quarantine.end()) {
            const FreedBlock &f = freed->second;
            verifier.fail("pool freed twice: block '" + tagText(f.tag) + "' of " + f.owner + " (" +
                          std::to_string(f.size) + " bytes) at " + hexAddress(p) + ", first freed by thread " +
                          f.freedBy + " at time " + std::to_string(f.freedAt.count()));
        }
        if (auto inside = blockContaining(p))
            verifier.fail("ExFreePool of " + verifier.describe(p) + ", inside a block rather than its start");
        // The code below dereferences the iterator, so it depends on fail not returning from this
        // branch.
        verifier.fail("ExFreePool of " + hexAddress(p) + ", which is no pool block");
    }
    // A copy, because the entry is erased below while its fields are still needed.
    Block block = it->second;
    if (isPaged(block.type) && irql >= DISPATCH_LEVEL)
        verifier.fail("paged pool freed at DISPATCH_LEVEL or above: " + verifier.describe(p) + ", at IRQL " +
                      std::to_string(irql));
    if (tag && ((*tag & ~kProtectedPool) != (block.tag & ~kProtectedPool)))
        verifier.fail("ExFreePoolWithTag with tag '" + tagText(*tag) + "' of a block tagged '" + tagText(block.tag) +
                      "' (" + verifier.describe(p) + ")");
    // Hooks run while the block is live and its contents intact, all free hooks before the release
    // hooks. A hook must not free this block, because the iterator is used again afterwards.
    for (auto &hook : s.freeHooks)
        hook(p, block.size);
    for (auto &hook : s.releaseHooks)
        hook(p, block.size);
    s.live.erase(it);
    removeUsage(s.byTag[block.tag], block.size);
    removeUsage(s.byOwner[block.owner], block.size);
    removeUsage(s.total, block.size);
    // Must come before the poisoning, after which this write would itself be reported.
    std::memset(p, kFreedPattern, block.size);
    TQ58_POISON(p, block.size ? block.size : 1);
    LogicalThread *self = tlsThread;
    s.quarantine[key] = FreedBlock{block.size, block.tag, block.owner, self ? self->name() : "?", s.machine.now()};
    s.quarantineOrder.push_back(key);
    s.quarantineBytes += block.size;
    // A single block of 40 MiB is over the byte limit alone, so it empties the whole quarantine
    // and is released at once itself.
    while (s.quarantineBytes > kQuarantineBytes || s.quarantineOrder.size() > kQuarantineBlocks)
        s.releaseOldest();
}

bool Pool::isLive(const void *p) const
{
    return s_->live.count(reinterpret_cast<uintptr_t>(p)) != 0;
}

std::optional<PoolBlockInfo> Pool::blockContaining(const void *p) const
{
    auto key = reinterpret_cast<uintptr_t>(p);
    // Finds the first block that starts above p; the one before it is the only candidate. A block
    // at 0x1000 of 0x20 bytes holds 0x101F but not 0x1020.
    auto it = s_->live.upper_bound(key);
    if (it == s_->live.begin())
        return std::nullopt;
    --it;
    if (key >= it->first + std::max<size_t>(it->second.size, 1))
        return std::nullopt;
    const Block &b = it->second;
    return PoolBlockInfo{reinterpret_cast<const void *>(it->first), b.size, b.tag, b.owner, b.serial, b.allocatedAt};
}

std::vector<PoolBlockInfo> Pool::liveBlocks(const std::string &owner) const
{
    std::vector<PoolBlockInfo> result;
    for (const auto &[p, b] : s_->live) {
        if (owner.empty() || b.owner == owner)
            result.push_back(
                PoolBlockInfo{reinterpret_cast<const void *>(p), b.size, b.tag, b.owner, b.serial, b.allocatedAt});
    }
    // The map is in address order; serials give the order of allocation, which leakReport relies
    // on.
    std::sort(result.begin(), result.end(), [](const auto &a, const auto &b) { return a.serial < b.serial; });
    return result;
}

PoolUsage Pool::usageByTag(ULONG tag) const
{
    auto it = s_->byTag.find(tag);
    return it == s_->byTag.end() ? PoolUsage{} : it->second;
}

PoolUsage Pool::usageByOwner(const std::string &owner) const
{
    auto it = s_->byOwner.find(owner);
    return it == s_->byOwner.end() ? PoolUsage{} : it->second;
}

PoolUsage Pool::total() const
{
    return s_->total;
}

std::string Pool::leakReport(const std::string &owner) const
{
    std::map<std::pair<std::string, ULONG>, std::pair<size_t, size_t>> grouped;
    std::map<std::pair<std::string, ULONG>, uint64_t> firstSerial;
    for (const auto &b : liveBlocks(owner)) {
        auto &g = grouped[{b.owner, b.tag}];
        g.first++;
        g.second += b.size;
        // emplace keeps the first value for a key, and the blocks come in serial order, so this is
        // the group's oldest live allocation.
        firstSerial.emplace(std::make_pair(b.owner, b.tag), b.serial);
    }
    std::ostringstream out;
    for (const auto &[key, g] : grouped) {
        out << "  " << key.first << " '" << tagText(key.second) << "': " << g.first << " block"
            << (g.first == 1 ? "" : "s") << ", " << g.second << " bytes (first: allocation #" << firstSerial[key]
            << ")\n";
    }
    return out.str();
}

void Pool::checkNoLeaks(const std::string &owner)
{
    std::string report = leakReport(owner);
    if (!report.empty())
        s_->machine.verifier().fail("pool leaked by " + owner + ":\n" + report);
}

int Pool::addFaultRule(PoolFaultRule rule)
{
    // Ids are not reused, not even after clearFaultRules, so an old id cannot remove a newer rule.
    int id = s_->nextRuleId++;
    s_->rules.push_back(Rule{id, std::move(rule)});
    return id;
}

void Pool::removeFaultRule(int id)
{
    auto &rules = s_->rules;
    rules.erase(std::remove_if(rules.begin(), rules.end(), [id](const Rule &r) { return r.id == id; }), rules.end());
}

void Pool::clearFaultRules()
{
    s_->rules.clear();
}

void Pool::addFreeHook(std::function<void(const void *, size_t)> hook)
{
    // No method takes a hook out again, so what it captures has to stay valid as long as blocks
    // can be freed.
    s_->freeHooks.push_back(std::move(hook));
}

void Pool::addReleaseHook(std::function<void(const void *, size_t)> hook)
{
    s_->releaseHooks.push_back(std::move(hook));
}

// Names the owner for allocations on this thread whose caller gives none. Scopes nest and the
// destructor pops the last name, so a scope has to end on the thread that opened it, in reverse
// order.
Pool::OwnerScope::OwnerScope(Pool &pool, std::string owner) : pool_(pool)
{
    pool_.s_->scopes[tlsThread].push_back(std::move(owner));
}

Pool::OwnerScope::~OwnerScope()
{
    pool_.s_->scopes[tlsThread].pop_back();
}

} // namespace tq58::sim

using namespace tq58::sim;

NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // The return address has to be taken here, in the function the driver calls; from a helper
    // inside the platform it would yield the platform's image and lose the owner.
    return Machine::current().pool().allocateFromCaller(PoolType, NumberOfBytes, Tag, __builtin_return_address(0));
}

NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return Machine::current().pool().allocateFromCaller(PoolType, NumberOfBytes, kDefaultTag,
                                                        __builtin_return_address(0));
}

NTKERNELAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    Machine::current().pool().free(P, Tag);
}

NTKERNELAPI VOID ExFreePool(PVOID P)
{
    Machine::current().pool().free(P);
}
