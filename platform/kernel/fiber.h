// User-space execution contexts for the logical threads: each has a stack of
// its own and the machine switches between them on one OS thread, so a switch
// costs a few register saves instead of two trips through the OS scheduler.
//
// A switch also carries what belongs to the context rather than to the OS
// thread: the C++ runtime's record of exceptions being handled (a context may
// switch away inside a catch block or while unwinding) and, in sanitizer
// builds, AddressSanitizer's view of which stack is in use. The
// floating-point control words (MXCSR, the x87 control word) stay with the
// OS thread: nothing that runs on the machine changes them, and loading them
// on every switch cost three times the rest of a bare switch.
//
// No exception crosses a switch: a context's entry routine must catch
// everything its body throws.
//
// x86-64 System V only: the switch is a few instructions of inline assembly
// (see swapContext), so that it costs no call and no return.
#pragma once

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

    // Suspends this context (the running one) and runs next, another
    // context; returns when some context switches back to this one. The
    // callers know next is another (a thread never hands off to itself), so
    // the switch does not ask.
    void switchTo(Fiber &next) { jump(next, false); }
    // Leaves this context for good: its stack may be released afterwards.
    [[noreturn]] void exitTo(Fiber &next);
    // Frees the stack of a context that has exited (from another context).
    void releaseStack();

    bool started() const { return started_; }
    static size_t stackSize();

private:
    friend struct FiberAccess;
    // What a switching context keeps for its own return.
    struct Switch {
        Fiber *to;
        void *fakeStack; // the sanitizer's record of the stack left
    };
    // The C++ ABI's per-thread exception record (Itanium C++ ABI, 2.2.2).
    struct EhGlobals {
        void *caughtExceptions;
        unsigned int uncaughtExceptions;
    };
    // The record stays put for the OS thread's life, and every switch reads
    // it twice: asked for once per OS thread, by the first leave on it.
    static inline __attribute__((tls_model("initial-exec"))) constinit thread_local EhGlobals *tlsEhGlobals_ = nullptr;
    static EhGlobals *ehGlobals()
    {
        if (tlsEhGlobals_ == nullptr) [[unlikely]]
            return lookUpEhGlobals();
        return tlsEhGlobals_;
    }
    // After a switch: the context that switched left on this OS thread
    // just before, so the record is known.
    static EhGlobals *knownEhGlobals() { return tlsEhGlobals_; }
    static EhGlobals *lookUpEhGlobals();

    // Inline, bookkeeping and all, so that no frame of its own is live
    // across the switch (see SchedulerState::handOff) and a switch calls
    // nothing but the jump itself (and, in sanitizer builds, the sanitizer).
    __attribute__((always_inline)) void jump(Fiber &next, bool exiting)
    {
        Switch sw{&next, nullptr};
        leave(sw, exiting);
        Fiber *from = swapContext(&resumePoint_, next.resumePoint_, this);
        arrived(this, from, sw.fakeStack);
    }
    // Pushes this context's frame pointer and the address to resume it at,
    // keeps the stack pointer in *save, and resumes the context whose resume
    // point is target. Returns when some context resumes this one, with the
    // Fiber that did (it hands itself over in rdi).
    //
    // Inline, so that the switch costs no call and no return: a return right
    // after a switch is always mispredicted (the processor's return
    // predictions belong to the context that ran meanwhile). The asm
    // statement tells the compiler that every register but the stack and
    // frame pointers is clobbered, so the compiler saves what it keeps live
    // across it; the frame pointer is saved by hand, since it may not be
    // declared clobbered. It steps over the red zone, where the compiler may
    // keep data below the stack pointer, before it pushes.
    __attribute__((always_inline)) static Fiber *swapContext(void **save, void *target, Fiber *self)
    {
        Fiber *from = self;
        asm volatile("subq $128, %%rsp\n\t"
                     "pushq %%rbp\n\t"
                     "leaq 1f(%%rip), %%rax\n\t"
                     "pushq %%rax\n\t"
                     "movq %%rsp, (%[save])\n\t"
                     "movq %[target], %%rsp\n\t"
                     "popq %%rax\n\t"
                     "popq %%rbp\n\t"
                     "jmpq *%%rax\n"
                     "1:\n\t"
                     "addq $128, %%rsp"
                     : "+D"(from), [save] "+S"(save), [target] "+d"(target)
                     :
                     : "rax", "rbx", "rcx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0", "xmm1",
                       "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
                       "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)",
                       "st(7)", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7", "memory", "cc");
        return from;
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
    // Right after a switch, in self, the context that got the processor from
    // the context from: gives the runtime self's own state.
    __attribute__((always_inline)) static void arrived(Fiber *self, Fiber *from, void *fakeStack)
    {
#if defined(TQ58_ADDRESS_SANITIZER)
        finishSwitch(from, fakeStack);
#else
        (void)fakeStack;
#endif
        EhGlobals *globals = knownEhGlobals();
        globals->caughtExceptions = self->caughtExceptions_;
        globals->uncaughtExceptions = self->uncaughtExceptions_;
    }
#if defined(TQ58_ADDRESS_SANITIZER)
    // AddressSanitizer's view of which stack is in use (its fiber annotations).
    static void startSwitch(Switch &sw, bool exiting);
    static void finishSwitch(Fiber *from, void *fakeStack);
#endif
    // Where a new context starts, called on its fresh stack by the entry
    // stub (fiber.cpp) that the first switch to it resumes.
    [[noreturn]] static void start(Fiber *from, Fiber *self);

    void *resumePoint_ = nullptr; // the stack pointer it left with: its resume address, then its frame pointer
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
