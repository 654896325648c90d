// Base types of the simulated kernel, with the sizes of 64-bit Windows (LLP64:
// LONG and ULONG are 32 bits even though the host's long is 64).
// Every enumeration is given int as its underlying type, as the Windows
// compilers treat them, so that a caller's out-of-range value is a value to
// reject, not undefined behaviour.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
// C linkage keeps exported names unmangled, so separately built driver images can find the
// routines by their plain names.
#define TQ58_EXTERN_C extern "C"
#else
#define TQ58_EXTERN_C
#endif

// Routines the simulated kernel exports to driver images.
#define NTKERNELAPI TQ58_EXTERN_C __attribute__((visibility("default")))
#define NTSYSAPI NTKERNELAPI
#define NTHALAPI NTKERNELAPI
#define NTAPI
#define FASTCALL
#define DDKAPI
#define __stdcall
#define __cdecl

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define VOID void

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

typedef void *PVOID;
typedef void **PPVOID;
typedef char CHAR, *PCHAR, *PSTR, *LPSTR;
typedef const char *PCSTR, *LPCSTR;
typedef signed char CCHAR;
typedef unsigned char UCHAR, *PUCHAR, BYTE, *PBYTE;
typedef short SHORT, CSHORT, *PSHORT;
typedef unsigned short USHORT, *PUSHORT, WORD, *PWORD;
typedef int INT;
typedef unsigned int UINT;
// Fixed-width types are used because a plain long would be 8 bytes on the host and would shift
// each structure that contains a LONG or ULONG.
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG, DWORD, *PDWORD;
#define MAXULONG 0xffffffffu
typedef int64_t LONGLONG, *PLONGLONG, LONG64;
typedef uint64_t ULONGLONG, *PULONGLONG, ULONG64, DWORD64;
typedef intptr_t LONG_PTR, *PLONG_PTR, INT_PTR;
typedef uintptr_t ULONG_PTR, *PULONG_PTR, UINT_PTR, SIZE_T, *PSIZE_T, DWORD_PTR;
typedef intptr_t SSIZE_T;
// Only eight bits wide. Converting a flag test such as (x & 0x100) to BOOLEAN gives 0 even when
// the bit is set, so compare with zero first.
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef int BOOL;
typedef wchar_t WCHAR, *PWCHAR, *PWSTR, *LPWSTR;
typedef const wchar_t *PCWSTR, *LPCWSTR, *PCWCH;
// Signed on purpose: failure codes have the top bit set and are therefore negative, which is what
// NT_SUCCESS tests.
typedef LONG NTSTATUS, *PNTSTATUS;
typedef ULONG ACCESS_MASK, *PACCESS_MASK;
typedef void *HANDLE, **PHANDLE;
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;
typedef ULONG_PTR KAFFINITY;
typedef ULONG LOGICAL;

// A 4-byte wchar_t would make each byte count in a UNICODE_STRING wrong and would change the
// offsets of structures that hold WCHAR arrays.
static_assert(sizeof(WCHAR) == 2, "the simulation build needs -fshort-wchar");
static_assert(sizeof(ULONG) == 4 && sizeof(PVOID) == 8, "64-bit Windows sizes");

// The parts overlay QuadPart in little-endian order. Only HighPart is signed: -1 reads as LowPart
// 0xFFFFFFFF and HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER, PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Lists are circular and the head is itself a LIST_ENTRY. An empty list is a head whose two links
// point to itself, so the links are never NULL and the list routines need no NULL checks.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY *Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

// Length leaves out any terminator and MaximumLength is the buffer's capacity, both in bytes. The
// literal "abc" gives Length 6 and MaximumLength 8. As USHORT fields they cannot describe more
// than 65535 bytes.
typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PANSI_STRING, *PSTRING;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID *LPCGUID;
typedef const GUID &REFGUID;

static_assert(sizeof(UNICODE_STRING) == 16, "UNICODE_STRING layout");
static_assert(sizeof(LIST_ENTRY) == 16, "LIST_ENTRY layout");
static_assert(sizeof(GUID) == 16, "GUID layout");

// Defines the constant rather than only declaring it. The weak attribute lets several source files
// contain the same definition without a duplicate symbol error at link time.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    TQ58_EXTERN_C const GUID name __attribute__((weak)) = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// A byte compare is exact here because the fields add up to 4 + 2 + 2 + 8 = 16 bytes and leave no
// padding.
inline bool IsEqualGUID(const GUID &a, const GUID &b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// A sign test, so informational codes such as 0x40000000 count as success too, while warnings and
// errors both fail.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back from a member to the structure around it. The cast to PCHAR makes the subtraction
// count bytes: a field at offset 0x10 with address 0x1010 gives 0x1000.
#define CONTAINING_RECORD(address, type, field) \
    ((type *)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define ARGUMENT_PRESENT(ArgumentPointer) ((CHAR *)((ULONG_PTR)(ArgumentPointer)) != (CHAR *)NULL)
#define UNREFERENCED_PARAMETER(P) ((void)(P))
// The alignment must be a power of two, because the mask is built from alignment - 1. Rounding 13
// up to 8 gives 20 & ~7 = 16, and 16 stays 16.
#define ALIGN_UP_BY(length, alignment) (((ULONG_PTR)(length) + (alignment) - 1) & ~((ULONG_PTR)(alignment) - 1))

#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// The fill value comes last here but second in memset, so the macro swaps the two arguments.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
// The one to use when the ranges may overlap, since RtlCopyMemory is memcpy.
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
// Returns the number of leading bytes that match, so equality means a result of Length. Zero does
// not mean equal, as it does with memcmp.
NTKERNELAPI SIZE_T RtlCompareMemory(const void *Source1, const void *Source2, SIZE_T Length);

// Doubly linked lists, as the driver kit defines them.
inline void InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) { return (BOOLEAN)(ListHead->Flink == ListHead); }
// Returns TRUE when the list is now empty, because the neighbours are the same node only if just
// the head is left. The entry's own links stay as they were, so removing it a second time would
// write through stale pointers.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = Entry->Blink;
    PLIST_ENTRY Flink = Entry->Flink;
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    return (BOOLEAN)(Flink == Blink);
}
// On an empty list this returns the head itself, not NULL, so callers check IsListEmpty first.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}
// Works on an empty list without a special case: ListHead->Blink is then the head, so the head's
// Flink is set through Blink->Flink.
inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Blink = ListHead->Blink;
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}
inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY Flink = ListHead->Flink;
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}
// The singly linked list ends in NULL, unlike the circular one, so an empty list returns NULL.
// With PushEntryList it works as a stack. Neither routine takes a lock.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != NULL)
        ListHead->Next = FirstEntry->Next;
    return FirstEntry;
}
inline void PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// Interrupt request levels.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// As numbered here, bit 0 is set only in the paged types, 1 and 5, so (type & 1) tells paged from
// nonpaged memory.
typedef enum _POOL_TYPE : int {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
} POOL_TYPE;

typedef enum _MODE : int { KernelMode = 0, UserMode = 1, MaximumMode } MODE;

// Access rights.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
// STANDARD_RIGHTS_REQUIRED plus SYNCHRONIZE: 0x0F0000 | 0x100000 = 0x1F0000.
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define MAXIMUM_ALLOWED 0x02000000L

// Structured exception handling. The simulated kernel cannot fault on a
// caller's buffer the way real hardware does: a bad pointer in a test is a
// test bug that the sanitizers report. The guarded block therefore always
// runs and the handler never does; product code keeps the guard so the
// Windows build has it.
#ifndef __try
#define __try if (1)
// The filter text is dropped by the macro and never evaluated. The handler body is still compiled,
// so it must be valid code although it does not run.
#define __except(filter) else if (0)
#define __finally
#endif
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define GetExceptionCode() ((NTSTATUS)0xC0000005L)
