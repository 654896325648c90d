// Contexts: their stacks, how a new one starts, the C++ runtime's exception
// record and the sanitizer's view of the stacks.
#include "kernel/fiber.h"

#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/address_sanitizer.h"
#if defined(TQ58_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TQ58_FIBER_ASAN 1
#endif

namespace tq58::sim {

// The first switch to a new context resumes here, on its fresh stack, with
// the context that switched in rdi and, above the stack pointer, the new
// Fiber and the routine that starts it (see Fiber::Fiber). It calls the
// routine with the stack aligned as a call expects; the routine never
// returns. Unwinders stop here: the return address is undefined.
extern "C" void tq58_fiber_entry();
asm(R"(
    .text
    .globl tq58_fiber_entry
    .hidden tq58_fiber_entry
    .type tq58_fiber_entry, @function
tq58_fiber_entry:
    .cfi_startproc
    .cfi_undefined rip
    movq (%rsp), %rsi
    movq 8(%rsp), %rax
    andq $-16, %rsp
    callq *%rax
    ud2
    .cfi_endproc
    .size tq58_fiber_entry, . - tq58_fiber_entry
)");

namespace {

// Sanitizer builds need far deeper stacks: every frame carries red zones.
#if defined(TQ58_FIBER_ASAN)
constexpr size_t kStackSize = size_t(4) << 20;
#else
constexpr size_t kStackSize = size_t(1) << 20;
#endif

// Stacks of contexts that have exited wait here for the next new context:
// mapping a fresh one (mmap, the guard page's mprotect, a page fault on the
// first touch of each page) and unmapping it cost more than the whole life
// of the short threads the I/O manager runs each request on.
class StackCache {
public:
    void *take()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return count_ == 0 ? nullptr : stacks_[--count_];
    }
    // False when the cache is full: the caller unmaps the stack.
    bool keep(void *mapping)
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (count_ == kKept)
            return false;
        stacks_[count_++] = mapping;
        return true;
    }

private:
    static constexpr size_t kKept = 16;
    std::mutex lock_;
    void *stacks_[kKept] = {};
    size_t count_ = 0;
};

StackCache &stackCache()
{
    static StackCache cache;
    return cache;
}

} // namespace

Fiber::EhGlobals *Fiber::lookUpEhGlobals()
{
    tlsEhGlobals_ = reinterpret_cast<EhGlobals *>(abi::__cxa_get_globals());
    return tlsEhGlobals_;
}

#if defined(TQ58_FIBER_ASAN)
void Fiber::startSwitch(Switch &sw, bool exiting)
{
    __sanitizer_start_switch_fiber(exiting ? nullptr : &sw.fakeStack, sw.to->stackBottom_, sw.to->stackBytes_);
}

void Fiber::finishSwitch(Fiber *from, void *fakeStack)
{
    const void *bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    // The OS thread's own stack is learnt the first time it is left.
    if (from->mapping_ == nullptr && bottom != nullptr) {
        from->stackBottom_ = bottom;
        from->stackBytes_ = size;
    }
}
#endif

void Fiber::start(Fiber *from, Fiber *self)
{
    arrived(self, from, nullptr);
    self->entry_(self->argument_);
    std::fprintf(stderr, "tq58: a context's entry routine returned\n");
    std::abort();
}

size_t Fiber::stackSize() { return kStackSize; }

Fiber::Fiber() { started_ = true; }

Fiber::Fiber(Entry entry, void *argument) : entry_(entry), argument_(argument)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    mappingSize_ = kStackSize + page;
    mapping_ = stackCache().take();
    if (mapping_ == nullptr) {
        mapping_ = mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping_ == MAP_FAILED) {
            std::fprintf(stderr, "tq58: no memory for a logical thread's stack\n");
            std::abort();
        }
        // The stack grows down: an overflow runs into the guard page and faults.
        mprotect(mapping_, page, PROT_NONE);
    }
    stackBottom_ = static_cast<char *>(mapping_) + page;
    stackBytes_ = kStackSize;
    // The resume point of a context that has never run: what a switch pops
    // (the entry stub, a null frame pointer), then what the stub reads.
    auto **top = reinterpret_cast<void **>(static_cast<char *>(mapping_) + mappingSize_);
    void **resume = top - 4;
    resume[0] = reinterpret_cast<void *>(&tq58_fiber_entry);
    resume[1] = nullptr;
    resume[2] = this;
    resume[3] = reinterpret_cast<void *>(&Fiber::start);
    resumePoint_ = resume;
}

Fiber::~Fiber() { releaseStack(); }

void Fiber::releaseStack()
{
    if (mapping_ == nullptr)
        return;
#if defined(TQ58_FIBER_ASAN)
    // Red zones of the frames that lived here must not outlast the stack.
    ASAN_UNPOISON_MEMORY_REGION(stackBottom_, stackBytes_);
#endif
    if (!stackCache().keep(mapping_))
        munmap(mapping_, mappingSize_);
    mapping_ = nullptr;
    resumePoint_ = nullptr;
}

void Fiber::exitTo(Fiber &next)
{
    jump(next, true);
    std::fprintf(stderr, "tq58: an exited context was resumed\n");
    std::abort();
}

} // namespace tq58::sim
