// Memory descriptor lists. The simulated machine has one flat address space,
// so an MDL's pages are the buffer itself: locking records the state and
// mapping gives back the buffer's own address.
#include <cstring>

#include "kernel/io_internal.h"
#include "kernel/io_objects.h"

using tq58::sim::Machine;
using tq58::sim::Pool;
using namespace tq58::sim::io;

namespace {

// Lays out an MDL in memory of at least mdlSize(address, length) bytes: the header, then one frame
// number per page. With an IRP, a primary MDL becomes irp->MdlAddress and a secondary one goes to
// the end of the chain.
PMDL buildMdl(void *memory, size_t size, PVOID address, ULONG length, PIRP irp, BOOLEAN secondary)
{
    auto *mdl = static_cast<PMDL>(memory);
    memset(mdl, 0, size);
    mdl->Size = CSHORT(size);
    // StartVa and ByteOffset split the address at its page: with 4 KB pages, 0x12345 gives 0x12000
    // and 0x345. MmGetMdlVirtualAddress joins them again.
    mdl->StartVa = PAGE_ALIGN(address);
    mdl->ByteOffset = BYTE_OFFSET(address);
    mdl->ByteCount = length;
    auto *frames = reinterpret_cast<PPFN_NUMBER>(mdl + 1);
    // Counts the pages touched, not length / page size: 0x20 bytes at page offset 0xff0 cross a
    // boundary and need two entries.
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, length);
    for (ULONG i = 0; i < pages; ++i)
        frames[i] = (reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT) + i;
    if (irp != nullptr) {
        // A secondary buffer on an IRP without an MDL has no chain to join, so it becomes the
        // first.
        if (!secondary || irp->MdlAddress == nullptr) {
            irp->MdlAddress = mdl;
        } else {
            PMDL last = irp->MdlAddress;
            while (last->Next != nullptr)
                last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

// Must use the same page count as buildMdl, or the frame loop there would write past the
// allocation.
size_t mdlSize(PVOID address, ULONG length)
{
    return sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(address, length);
}

// The MDL verifier rules: the report names the MDL and the calling driver.
[[noreturn]] void failMdl(const std::string &rule, PMDL mdl, const void *caller)
{
    std::string image = Pool::imageOwner(caller);
    Machine::current().verifier().fail(
        rule + ": MDL " + describeAddress(mdl) + " for " + std::to_string(mdl->ByteCount) + " bytes at " +
        describeAddress(MmGetMdlVirtualAddress(mdl)) + ", called by " + (image.empty() ? "the kernel" : image));
}

// Mapping twice gives the same address. An MDL for nonpaged pool got its address in
// MmBuildMdlForNonPagedPool and never gains the mapped flag here, so unmapping leaves that address
// alone.
PVOID mapMdl(PMDL mdl)
{
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) {
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return mdl->MappedSystemVa;
}

} // namespace

namespace tq58::sim::io {

PMDL allocateMdl(PVOID address, ULONG length, PIRP irp)
{
    size_t size = mdlSize(address, length);
    void *memory = Machine::current().pool().allocate(NonPagedPool, size, kMdlTag, "kernel");
    return memory == nullptr ? nullptr : buildMdl(memory, size, address, length, irp, FALSE);
}

} // namespace tq58::sim::io

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    size_t size = mdlSize(VirtualAddress, Length);
    // Checked before anything is allocated or linked, so a refused call leaves the IRP as it was.
    // With a 48-byte header and 8-byte frame numbers, 4089 pages still fit.
    if (size > 0x7fff)
        return nullptr; // Size is a 16-bit field
    // The return address has to be taken in this function: in a helper it would point into this
    // file and not at the calling driver.
    void *memory =
        Machine::current().pool().allocateFromCaller(NonPagedPool, size, kMdlTag, __builtin_return_address(0));
    return memory == nullptr ? nullptr : buildMdl(memory, size, VirtualAddress, Length, Irp, SecondaryBuffer);
}

// Frees this one MDL. Next is not followed and the IRP's MdlAddress is not cleared, so whoever
// frees a chain must read Next first.
VOID IoFreeMdl(PMDL Mdl)
{
    Machine::current().pool().free(Mdl);
}

// The flag makes mapMdl return this address at once and makes MmProbeAndLockPages fail, as such
// memory needs no locking.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)
        failMdl("MmProbeAndLockPages on an MDL whose pages are locked already", MemoryDescriptorList,
                __builtin_return_address(0));
    if (MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL)
        failMdl("MmProbeAndLockPages on an MDL that describes nonpaged pool (built by MmBuildMdlForNonPagedPool)",
                MemoryDescriptorList, __builtin_return_address(0));
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    // IoWriteAccess and IoModifyAccess both mean the memory will be written; IoReadAccess leaves
    // the flag clear.
    if (Operation != IoReadAccess)
        MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList)
{
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED))
        failMdl("MmUnlockPages on an MDL whose pages are not locked (unlocked twice?)", MemoryDescriptorList,
                __builtin_return_address(0));
    // Unlocking also ends a mapping made by mapMdl, so the MDL can be locked and mapped afresh.
    if (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        MemoryDescriptorList->MappedSystemVa = nullptr;
    }
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
}

PVOID MmMapLockedPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode)
{
    return mapMdl(MemoryDescriptorList);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority)
{
    return mapMdl(MemoryDescriptorList);
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    // Does nothing on an unmapped MDL or one built for nonpaged pool, whose MappedSystemVa must
    // stay valid.
    if (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        MemoryDescriptorList->MappedSystemVa = nullptr;
    }
}
