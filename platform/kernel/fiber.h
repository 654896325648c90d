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

#include "kernel/address_sanitizer.h"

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
    // The C++ ABI's per-thread exception record (Itanium C++ ABI, 2.2.2).
    struct EhGlobals {
        void *caughtExceptions;
        unsigned int uncaughtExceptions;
    };
    // The record stays put for the OS thread's life, and every switch reads
    // it twice: asked for once per OS thread.
    static inline __attribute__((tls_model("initial-exec"))) constinit thread_local EhGlobals *tlsEhGlobals_ = nullptr;
    static EhGlobals *ehGlobals()
    {
        if (tlsEhGlobals_ == nullptr) [[unlikely]]
            return lookUpEhGlobals();
        return tlsEhGlobals_;
    }
    static EhGlobals *lookUpEhGlobals();

    // Inline, bookkeeping and all, so that no frame of its own is live
    // across the switch (see SchedulerState::handOff) and a switch calls
    // nothing but the jump itself (and, in sanitizer builds, the sanitizer).
    __attribute__((always_inline)) void jump(Fiber &next, bool exiting)
    {
        Switch sw{this, &next, nullptr};
        leave(sw, exiting);
        boost::context::detail::transfer_t back = boost::context::detail::jump_fcontext(next.context_, &sw);
        arrived(this, back, sw.fakeStack);
    }
    // Before a switch: what the runtime keeps for the context leaving.
    __attribute__((always_inline)) void leave(Switch &sw, bool exiting)
    {
        EhGlobals *globals = ehGlobals();
        caughtExceptions_ = globals->caughtExceptions;
        uncaughtExceptions_ = globals->uncaughtExceptions;
        sw.to->started_ = true;
#if defined(TQ58_ADDRESS_SANITIZER)
        startSwitch(sw, exiting);
#else
        (void)exiting;
#endif
    }
    // Right after a switch, in self, the context that got the processor:
    // records where the context it came from resumes, and gives the runtime
    // self's own state.
    __attribute__((always_inline)) static void arrived(Fiber *self, boost::context::detail::transfer_t transfer,
                                                       void *fakeStack)
    {
        Fiber *from = static_cast<Switch *>(transfer.data)->from;
        from->context_ = transfer.fctx;
#if defined(TQ58_ADDRESS_SANITIZER)
        finishSwitch(from, fakeStack);
#else
        (void)fakeStack;
#endif
        EhGlobals *globals = ehGlobals();
        globals->caughtExceptions = self->caughtExceptions_;
        globals->uncaughtExceptions = self->uncaughtExceptions_;
    }
#if defined(TQ58_ADDRESS_SANITIZER)
    // AddressSanitizer's view of which stack is in use (its fiber annotations).
    static void startSwitch(Switch &sw, bool exiting);
    static void finishSwitch(Fiber *from, void *fakeStack);
#endif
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
