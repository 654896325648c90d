// Helpers shared by the files of the I/O side of the kernel.
#pragma once

#include <string>

#include "kernel/machine.h"
#include "sim/nt_io.h"

namespace tq58::sim::io {

constexpr ULONG poolTag(char a, char b, char c, char d)
{
    return ULONG(uint8_t(a)) | ULONG(uint8_t(b)) << 8 | ULONG(uint8_t(c)) << 16 | ULONG(uint8_t(d)) << 24;
}
constexpr ULONG kSystemBufferTag = poolTag('I', 'o', 'S', 'b');
constexpr ULONG kMdlTag = poolTag('M', 'd', 'l', ' ');
constexpr ULONG kWorkItemTag = poolTag('I', 'o', 'W', 'k');

std::string describeIrp(const void *irp);
std::string describeAddress(const void *address);
const char *majorName(UCHAR major);

// The calling logical thread, as IRPs record their thread.
PETHREAD currentThread();

// The system buffer of a buffered request (kernel-owned pool).
void *allocateSystemBuffer(size_t size);
void freeSystemBuffer(void *buffer);
// Unlocks and frees every MDL the IRP carries.
void releaseMdls(PIRP irp);
// What an unset MajorFunction entry does.
NTSTATUS invalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

// An MDL for kernel-side buffers owned by the platform itself.
PMDL allocateMdl(PVOID address, ULONG length, PIRP irp);

// IoCancelIrp without its preemption point, for the I/O manager's cancel of
// a request it holds.
BOOLEAN cancelIrpNow(PIRP irp);

} // namespace tq58::sim::io
