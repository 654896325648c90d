// Failure reporting and the lock bookkeeping of the verifier.
#include "kernel/scheduler_internal.h"

#include <cstdio>
#include <set>
#include <sstream>

namespace tq58::sim {

namespace {

// Where and when an order was first seen. It is written once, when the edge is new, and serves
// just the text of an inversion report.
struct OrderSeen {
    std::string thread;
    int64_t time = 0;
};

struct HeldLock {
    const void *lock;
    const char *kind;
};

} // namespace

struct Verifier::State {
    Machine &machine;
    std::vector<std::string> failures;
    std::string pending;
    // Ordered by address, which lets forgetRange find the names inside a block with lower_bound
    // instead of a full scan.
    std::map<const void *, std::string> names;
    // after[a][b]: b was taken while a was held.
    std::map<const void *, std::map<const void *, OrderSeen>> after;
    // Pairs (a, b) where b is known not to be reached from a in `after`: the
    // same locks are taken in the same order request after request. A new
    // edge empties it; forgetting edges only takes paths away.
    std::set<std::pair<const void *, const void *>> unreachable;
    // Each list is in order of acquisition, innermost last. An entry stays behind with an empty
    // list once its context has released everything.
    std::map<const void *, std::vector<HeldLock>> held; // by context
    // One holder per lock. Ordered by address, which heldLockIn relies on.
    std::map<const void *, const void *> holders;       // lock -> context

    explicit State(Machine &m) : machine(m) {}

    // DPCs run in no thread's name: their locks are their processor's DPCs'.
    const void *context() const
    {
        // The address of the executing processor's dpcIdentity serves as the key, so a lock taken
        // in a DPC is not charged to the thread that the DPC interrupted.
        SchedulerState &s = machine.scheduler().state();
        if (s.inDpc())
            return &s.executing->dpcIdentity;
        return tlsThread;
    }

    std::string contextName(const void *context) const
    {
        SchedulerState &s = machine.scheduler().state();
        Processor *processor = s.processorOfContext(context);
        // The DPC identities have to be ruled out before the cast below: such an address does not
        // point to a ThreadRecord.
        for (const auto &p : s.processors) {
            if (context == &p->dpcIdentity)
                return "a DPC" + s.onProcessor(processor);
        }
        auto *thread = static_cast<const ThreadRecord *>(context);
        return thread != nullptr ? "thread " + thread->name() + s.onProcessor(processor) : std::string("no thread");
    }

    // Keeps the report in failures, which taking the pending report does not clear. The trace gets
    // a fixed text instead of the report, since a report may contain addresses and would make the
    // trace differ between runs.
    std::string record(const std::string &report)
    {
        std::string text = "verifier: " + report;
        failures.push_back(text);
        machine.trace().record("verifier failure");
        return text;
    }

    // A path from `from` to `to` in the order graph, as lock list.
    bool reaches(const void *from, const void *to, std::set<const void *> &seen) const
    {
        if (from == to)
            return true;
        if (!seen.insert(from).second)
            return false;
        auto it = after.find(from);
        if (it == after.end())
            return false;
        for (const auto &next : it->second) {
            if (reaches(next.first, to, seen))
                return true;
        }
        return false;
    }
};

Verifier::Verifier(Machine &machine) : s_(std::make_unique<State>(machine)) {}
Verifier::~Verifier() = default;

// On the test thread, or with no logical thread, the exception itself carries the report. On any
// other thread the text is also left pending for takePendingReport, joined by a newline to a
// report already waiting.
void Verifier::fail(const std::string &report)
{
    std::string text = s_->record(report);
    LogicalThread *self = tlsThread;
    if (self != nullptr && !self->isTestThread()) {
        // The failing thread ends; the test thread throws the report.
        if (hasPending_)
            s_->pending += "\n" + text;
        else
            s_->pending = text;
        setPending(true);
    }
    throw VerifierFailure(text);
}

void Verifier::report(const std::string &report)
{
    std::string text = s_->record(report);
    if (hasPending_)
        s_->pending += "\n" + text;
    else
        s_->pending = text;
    setPending(true);
}

// The counter moves only when the flag changes, so three reports in a row still count one, and
// taking them together brings it back down by one.
void Verifier::setPending(bool pending)
{
    if (pending != hasPending_ && pendingCounter_ != nullptr) {
        if (pending)
            ++*pendingCounter_;
        else
            --*pendingCounter_;
    }
    hasPending_ = pending;
}

// Moves a report that is already pending from the old counter to the new one. Without this the old
// counter would stay one too high, and the new one would go below zero when the report is taken.
void Verifier::countPendingReportIn(unsigned *counter)
{
    if (hasPending_ && pendingCounter_ != nullptr)
        --*pendingCounter_;
    pendingCounter_ = counter;
    if (hasPending_ && pendingCounter_ != nullptr)
        ++*pendingCounter_;
}

const std::vector<std::string> &Verifier::failures() const
{
    return s_->failures;
}

bool Verifier::takePendingReport(std::string &report)
{
    if (!hasPending_)
        return false;
    report = std::move(s_->pending);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    s_->pending.clear();
    setPending(false);
    return true;
}

void Verifier::nameObject(const void *object, std::string name)
{
    s_->names[object] = std::move(name);
}

// A name matches its exact address only. An address inside a named object falls through to the hex
// form, which adds the pool block around it, if there is one, and the offset: 24 bytes into the
// block shows as +0x18.
std::string Verifier::describe(const void *address) const
{
    auto named = s_->names.find(address);
    if (named != s_->names.end())
        return "\"" + named->second + "\"";
    std::string text = hexAddress(address);
    if (auto block = s_->machine.pool().blockContaining(address)) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%zx",
                      size_t(static_cast<const char *>(address) - static_cast<const char *>(block->address)));
        text += " (pool block '" + Pool::tagText(block->tag) + "' of " + block->owner + ", " +
                std::to_string(block->size) + " bytes, " + offset + ")";
    }
    return text;
}

void Verifier::lockAcquired(const void *lock, const char *kind)
{
    // The order check comes before the lock is entered as held. If it fails it throws, and neither
    // held nor holders then mentions the lock.
    lockRequested(lock, kind);
    const void *context = s_->context();
    s_->held[context].push_back(HeldLock{lock, kind});
    s_->holders[lock] = context;
}

// Works in two passes over the locks held: the first looks for an inversion, the second adds the
// new edges. A request that fails in the first thus adds nothing to the graph. Example: taking B
// while holding A stores after[A][B]; a later request for A while holding B finds B reachable from
// A and fails.
void Verifier::lockRequested(const void *lock, const char *kind)
{
    const void *context = s_->context();
    auto &mine = s_->held[context];
    if (mine.empty())
        return;
    // Named only when needed: most requests are made holding nothing new.
    auto who = [&] { return s_->contextName(context); };
    for (const HeldLock &h : mine) {
        // A lock already held by this context says nothing about order, and a pair known to be
        // unreachable needs no second search.
        if (h.lock == lock || s_->unreachable.count({lock, h.lock}) != 0)
            continue;
        std::set<const void *> seen;
        if (!s_->reaches(lock, h.lock, seen)) {
            s_->unreachable.insert({lock, h.lock});
        } else {
            // The thread and time are known just for a direct edge. With A before B and B before
            // C, requesting A while holding C is also an inversion, but after[A] has no C, so the
            // report goes without them.
            std::string earlier;
            auto direct = s_->after.find(lock);
            if (direct != s_->after.end()) {
                auto e = direct->second.find(h.lock);
                if (e != direct->second.end())
                    earlier = " (" + e->second.thread + " at time " + std::to_string(e->second.time) + ")";
            }
            fail("lock order inversion: " + who() + " takes " + kind + " " + describe(lock) + " while holding " + h.kind +
                 " " + describe(h.lock) + ", but earlier the first was held when the second was taken" + earlier);
        }
    }
    for (const HeldLock &h : mine) {
        if (h.lock == lock)
            continue;
        auto &edges = s_->after[h.lock];
        // The first sighting is kept and later ones leave it alone. A new edge can open paths
        // between other locks: with A to B present, adding B to C makes C reachable from A, so the
        // cached negative answers must go.
        if (edges.find(lock) == edges.end()) {
            edges[lock] = OrderSeen{who(), s_->machine.now().count()};
            s_->unreachable.clear();
        }
    }
}

// Goes by the recorded holder, not by the current context, so the lock leaves the list it was
// entered in whoever releases it. A lock with no holder is ignored.
void Verifier::lockReleased(const void *lock)
{
    auto holder = s_->holders.find(lock);
    if (holder == s_->holders.end())
        return;
    auto &list = s_->held[holder->second];
    // Searches from the innermost lock outwards and removes one entry. Locks may be released in
    // any order, so the match need not be the last.
    for (auto it = list.end(); it != list.begin();) {
        --it;
        if (it->lock == lock) {
            list.erase(it);
            break;
        }
    }
    s_->holders.erase(holder);
}

std::vector<const void *> Verifier::heldLocks() const
{
    std::vector<const void *> result;
    auto it = s_->held.find(s_->context());
    if (it != s_->held.end()) {
        for (const HeldLock &h : it->second)
            result.push_back(h.lock);
    }
    return result;
}

// Counts without building the list, and uses find so that asking does not create an entry for the
// context.
size_t Verifier::heldLockCount() const
{
    auto it = s_->held.find(s_->context());
    return it == s_->held.end() ? 0 : it->second.size();
}

std::optional<std::string> Verifier::lockHolder(const void *lock) const
{
    auto it = s_->holders.find(lock);
    if (it == s_->holders.end())
        return std::nullopt;
    return s_->contextName(it->second);
}

// The first held lock at or above begin is the lowest candidate, so if it lies at or past the end,
// no other can be inside. The end is exclusive: with size 16, a lock at begin + 16 is not found.
const void *Verifier::heldLockIn(const void *begin, size_t size) const
{
    auto it = s_->holders.lower_bound(begin);
    return it != s_->holders.end() && it->first < static_cast<const char *>(begin) + size ? it->first : nullptr;
}

const void *Verifier::lockHolderContext(const void *lock) const
{
    auto it = s_->holders.find(lock);
    return it == s_->holders.end() ? nullptr : it->second;
}

bool Verifier::heldByCurrent(const void *lock) const
{
    auto it = s_->holders.find(lock);
    return it != s_->holders.end() && it->second == s_->context();
}

// Removes the edges that leave a lock in the range as well as those that lead to one. Otherwise a
// new lock at a reused address would inherit the old one's orders and be reported for an inversion
// it never made. The held and holders maps are not touched.
void Verifier::forgetRange(const void *begin, size_t size, bool names)
{
    auto &after = s_->after;
    for (auto it = after.begin(); it != after.end();) {
        if (inRange(it->first, begin, size)) {
            it = after.erase(it);
            continue;
        }
        for (auto e = it->second.begin(); e != it->second.end();) {
            if (inRange(e->first, begin, size))
                e = it->second.erase(e);
            else
                ++e;
        }
        ++it;
    }
    if (!names)
        return;
    auto lo = s_->names.lower_bound(begin);
    // The names are sorted by address, so the first one outside the range ends the walk.
    while (lo != s_->names.end() && inRange(lo->first, begin, size))
        lo = s_->names.erase(lo);
}

} // namespace tq58::sim

using namespace tq58::sim;

NTKERNELAPI VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                              ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4)
{
    // The longest text takes 101 characters: 20 up to the code's eight digits, 72 for four
    // parameters of 18 each, and 9 of punctuation and spaces.
    char text[160];
    std::snprintf(text, sizeof text, "bug check 0x%08X (0x%llx, 0x%llx, 0x%llx, 0x%llx)", BugCheckCode,
                  (unsigned long long)BugCheckParameter1, (unsigned long long)BugCheckParameter2,
                  (unsigned long long)BugCheckParameter3, (unsigned long long)BugCheckParameter4);
    // Does not return: fail throws, so the bug check unwinds the calling thread's stack.
    Machine::current().verifier().fail(text);
}
