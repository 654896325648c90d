// User-space execution contexts for the logical threads: each has a stack of
// its own and the machine switches between them on one OS thread, so a switch
// costs a few register saves instead of two trips through the OS scheduler.
//
// A switch also carries what belongs to the context rather than to the OS
// thread: the C++ runtime's record of exceptions being handled (a context may
// switch away inside a catch block or while unwinding) and, in sanitizer
// builds, AddressSanitizer's view of which stack is in use.
//
// No exception crosses a switch: a context's entry routine must catch
// everything its body throws.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>

namespace tq58::sim {

class Fiber {
public:
    using Entry = void (*)(void *argument);

    // The context of the calling OS thread's own stack.
    Fiber();
    // A new context that runs entry(argument) on a fresh stack (with a guard
    // page below it) the first time something switches to it. entry must end
    // with exitTo, never return.
    Fiber(Entry entry, void *argument);
    ~Fiber();
    Fiber(const Fiber &) = delete;
    Fiber &operator=(const Fiber &) = delete;

    // Suspends this context (the running one) and runs next; returns when
    // some context switches back to this one.
    void switchTo(Fiber &next)
    {
        if (&next != this)
            jump(next, false);
    }
    // Leaves this context for good: its stack may be released afterwards.
    [[noreturn]] void exitTo(Fiber &next);
    // Frees the stack of a context that has exited (from another context).
    void releaseStack();

    bool started() const { return started_; }
    static size_t stackSize();

private:
    friend struct FiberAccess;
    // What a switching context hands to the one it switches to.
    struct Switch {
        Fiber *from;
        Fiber *to;
        void *fakeStack; // the sanitizer's record of the stack left
    };
    // Inline, so that no frame of its own is live across the switch (see
    // SchedulerState::handOff); the bookkeeping on either side is not.
    __attribute__((always_inline)) void jump(Fiber &next, bool exiting)
    {
        Switch sw{this, &next, nullptr};
        leave(sw, exiting);
        boost::context::detail::transfer_t back = boost::context::detail::jump_fcontext(next.context_, &sw);
        arrived(back, sw.fakeStack);
    }
    // Before a switch: what the runtime keeps for the context leaving.
    void leave(Switch &sw, bool exiting);
    // Right after a switch, in the context that got the processor: records
    // where the context it came from resumes, and gives the runtime its own state.
    static void arrived(boost::context::detail::transfer_t transfer, void *fakeStack);
    static void trampoline(boost::context::detail::transfer_t transfer);

    void *context_ = nullptr;   // where the context resumes
    void *mapping_ = nullptr;   // stack and guard page
    size_t mappingSize_ = 0;
    const void *stackBottom_ = nullptr;   // for the sanitizer
    size_t stackBytes_ = 0;
    Entry entry_ = nullptr;
    void *argument_ = nullptr;
    bool started_ = false;
    // The C++ runtime's per-thread exception record while this context is off the processor.
    void *caughtExceptions_ = nullptr;
    unsigned uncaughtExceptions_ = 0;
};

} // namespace tq58::sim
