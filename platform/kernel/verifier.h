// The verifier of the simulated machine, always on. It records each failure
// and either throws it at once (fail) or hands it to the test thread (report);
// see machine.h for how a report reaches the test. It also keeps the lock
// bookkeeping: which locks each thread holds, and the acquisition orders seen
// so far, to catch an order that inverts an earlier one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/machine.h"

namespace tq58::sim {

class Verifier {
public:
    explicit Verifier(Machine &machine);
    ~Verifier();

    // Records the report and throws VerifierFailure on the calling thread.
    [[noreturn]] void fail(const std::string &report);
    // Records the report without throwing; the test thread throws it at its
    // next pass through the scheduler.
    void report(const std::string &report);

    const std::vector<std::string> &failures() const;
    bool failed() const { return !failures().empty(); }
    // The pending report for the test thread, if any (taking it clears it).
    bool takePendingReport(std::string &report);
    // Asked on every pass through the scheduler: inline.
    bool hasPendingReport() const { return hasPending_; }
    // A pending report counts one in *counter while it is pending (the
    // scheduler's reasons for its full paths); null: in none.
    void countPendingReportIn(unsigned *counter);

    // Names shown in reports for an object or lock.
    void nameObject(const void *object, std::string name);
    // "the cancel spin lock", "pool block 'TQgz' of tq58mdm + 0x18", "0x7f..".
    std::string describe(const void *address) const;

    // Lock bookkeeping, for spin locks, mutexes and any platform lock that
    // wants order checking. kind is "spin lock", "mutex"... Locks belong to
    // the current context: the DPCs of the processor while one runs there,
    // else the thread.
    void lockAcquired(const void *lock, const char *kind);
    // The order check alone, for a context about to wait for the lock.
    void lockRequested(const void *lock, const char *kind);
    void lockReleased(const void *lock);
    // Locks the current context holds, innermost last.
    std::vector<const void *> heldLocks() const;
    size_t heldLockCount() const;
    // Forgets the orders (and, with names, the names) involving locks or
    // objects inside [begin, begin+size).
    void forgetRange(const void *begin, size_t size, bool names = false);
    // Who holds a lock ("thread X", "a DPC", with " on processor N" on a
    // machine with several), or nullopt.
    std::optional<std::string> lockHolder(const void *lock) const;
    // The context (a logical thread, or a processor's DPCs) holding a lock, or nullptr.
    const void *lockHolderContext(const void *lock) const;
    // A held lock at an address in [begin, begin + size), or null.
    const void *heldLockIn(const void *begin, size_t size) const;
    // Whether the current context holds the lock.
    bool heldByCurrent(const void *lock) const;

private:
    struct State;
    std::unique_ptr<State> s_;
    void setPending(bool pending);

    bool hasPending_ = false;
    unsigned *pendingCounter_ = nullptr;
};

} // namespace tq58::sim
