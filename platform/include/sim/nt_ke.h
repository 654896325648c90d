// The kernel core of the simulated machine: IRQL, spin locks, dispatcher
// objects and waits, timers and DPCs, time, system work items, pool and the
// interlocked operations, with the names, values and 64-bit layouts of the
// Windows driver kit.
#pragma once

#include "sim/nt_types.h"
#include "sim/nt_status.h"

// Declares the kernel calls that driver code is compiled against, with function bodies only for
// the interlocked operations. Waitable objects begin with a DISPATCHER_HEADER, so the wait calls
// can take a plain PVOID to an event, mutex, semaphore or timer. Initialise an object before it is
// set, queued or waited on. A timer can name a DPC, which links the two groups of calls. Static
// assertions stop the build if a structure drifts from the 64-bit layout, and each interlocked
// function passes through SimInterlockedOperation before it touches memory.
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;

// ---------------------------------------------------------------------------
// IRQL.
NTKERNELAPI KIRQL KeGetCurrentIrql(void);
NTKERNELAPI VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
// Takes the level that KeRaiseIrql stored through OldIrql or KeRaiseIrqlToDpcLevel returned, so
// nested raises must be undone in reverse order.
NTKERNELAPI VOID KeLowerIrql(KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void);

// ---------------------------------------------------------------------------
// Spin locks. The lock word is non-zero while the lock is held.
NTKERNELAPI VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
// NewIrql is the level saved by the matching acquire: stored through OldIrql by KeAcquireSpinLock,
// returned by KeAcquireSpinLockRaiseToDpc.
NTKERNELAPI VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Neither this nor its release counterpart carries an IRQL, so the pair is for callers already at
// DPC level and leaves no saved level to restore.
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// ---------------------------------------------------------------------------
// Dispatcher objects.
typedef enum _KOBJECTS : int {
    // The two event values equal EVENT_TYPE's 0 and 1, and the timer values are TIMER_TYPE plus 8:
    // SynchronizationTimer, 1, corresponds to 9. Renumbering either side breaks that match.
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    GateObject = 7,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
} KOBJECTS;

// Lock overlays the four byte fields, so a write to it replaces Type, Absolute, Size and Inserted
// together. The union takes 4 bytes, SignalState the next 4, and the two list pointers 16, which
// gives the 24 asserted below.
typedef struct _DISPATCHER_HEADER {
    union {
        struct {
            UCHAR Type;
            UCHAR Absolute;
            UCHAR Size;
            UCHAR Inserted;
        };
        volatile LONG Lock;
    };
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;
static_assert(sizeof(DISPATCHER_HEADER) == 24, "DISPATCHER_HEADER layout");
static_assert(offsetof(DISPATCHER_HEADER, SignalState) == 4, "DISPATCHER_HEADER layout");

typedef enum _EVENT_TYPE : int { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
static_assert(sizeof(KEVENT) == 24, "KEVENT layout");

// KMUTEX and KMUTANT are two names for one structure. The 24-byte header and 16-byte list entry
// put OwnerThread at 40; the two byte fields sit at 48 and 49, and padding to pointer alignment
// brings the size to 56.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;
static_assert(sizeof(KMUTEX) == 56, "KMUTEX layout");
static_assert(offsetof(KMUTEX, OwnerThread) == 40, "KMUTEX layout");

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    // Ends at byte 28; the header's pointers force 8-byte alignment, so the structure is padded to
    // 32.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;
static_assert(sizeof(KSEMAPHORE) == 32, "KSEMAPHORE layout");

#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1
#define MUTANT_INCREMENT 1

NTKERNELAPI VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);

NTKERNELAPI VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG KeReadStateMutex(PRKMUTEX Mutex);

NTKERNELAPI VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
NTKERNELAPI LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                                    BOOLEAN Wait);
NTKERNELAPI LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// ---------------------------------------------------------------------------
// Waits.
typedef enum _KWAIT_REASON : int {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
    WrLpcReceive,
    WrLpcReply,
    WrVirtualMemory,
    WrPageOut,
    WrRendezvous,
    // Set explicitly, because the names above stop at WrRendezvous, which counts up to 20. Values
    // 21 to 36 have no name here, so a name inserted in the middle would shift the later ones
    // without changing this bound.
    MaximumWaitReason = 37
} KWAIT_REASON;

typedef enum _WAIT_TYPE : int { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;

// Ties one thread to one object, with NextWaitBlock chaining blocks together. The list entry and
// three pointers fill 40 bytes; the key, two byte fields and SpareLong fill the last 8, so there
// is no hidden padding.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    PVOID Object;
    struct _KWAIT_BLOCK *NextWaitBlock;
    USHORT WaitKey;
    UCHAR WaitType;
    UCHAR BlockState;
    LONG SpareLong;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;
static_assert(sizeof(KWAIT_BLOCK) == 48, "KWAIT_BLOCK layout");

// In the kit's contract, a wait on up to 3 objects may pass a null WaitBlockArray; a longer one,
// up to 64, needs a caller-supplied array with one KWAIT_BLOCK per object.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                              KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                              BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                              PKWAIT_BLOCK WaitBlockArray);
// A plain alias works because the object is passed as PVOID and a mutex starts with its dispatcher
// header.
#define KeWaitForMutexObject KeWaitForSingleObject

// Interval follows the kit's convention: 100-nanosecond units, negative for a relative delay. One
// millisecond is therefore -10000, whereas KeStallExecutionProcessor counts in microseconds.
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
NTHALAPI VOID KeStallExecutionProcessor(ULONG MicroSeconds);

// ---------------------------------------------------------------------------
// DPCs.
typedef struct _KDPC *PKDPC, *PRKDPC;
// A function type rather than a pointer, so a driver can declare its routine with it.
// DeferredContext is fixed by KeInitializeDpc, while the two system arguments are those handed to
// KeInsertQueueDpc.
typedef VOID KDEFERRED_ROUTINE(struct _KDPC *Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE : int { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

#define DPC_NORMAL 0
#define DPC_THREADED 1

// The first three fields take 4 bytes and 4 more are padding, so the list entry starts at 8 and
// DeferredRoutine at 24. Three more pointers then place DpcData at 56.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData;
} KDPC;
static_assert(sizeof(KDPC) == 64, "KDPC layout");
static_assert(offsetof(KDPC, DeferredRoutine) == 24 && offsetof(KDPC, DpcData) == 56, "KDPC layout");

NTKERNELAPI VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
NTKERNELAPI VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);

// ---------------------------------------------------------------------------
// Processors.
NTSYSAPI volatile CCHAR KeNumberProcessors;   // a declaration: extern "C"
NTKERNELAPI ULONG KeGetCurrentProcessorNumber(void);
NTKERNELAPI ULONG KeQueryActiveProcessorCount(KAFFINITY *ActiveProcessors);

// ---------------------------------------------------------------------------
// Timers.
typedef enum _TIMER_TYPE : int { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;

// DueTime sits at 24 and the list entry at 32, which puts Dpc at 48; Processor and Period share
// the final 8 bytes.
typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;
    LIST_ENTRY TimerListEntry;
    struct _KDPC *Dpc;
    ULONG Processor;
    LONG Period;
} KTIMER, *PKTIMER, *PRKTIMER;
static_assert(sizeof(KTIMER) == 64, "KTIMER layout");
static_assert(offsetof(KTIMER, Dpc) == 48 && offsetof(KTIMER, Period) == 60, "KTIMER layout");

NTKERNELAPI VOID KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// The two times use different units in the kit: DueTime is in 100-nanosecond units, negative when
// relative, and Period is in milliseconds, with zero meaning a single expiry.
NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------------------
// Time, in 100-nanosecond units. System time counts from 1 January 1601;
// interrupt time and the tick count from boot.
NTKERNELAPI VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
NTKERNELAPI ULONG KeQueryTimeIncrement(void);
NTKERNELAPI ULONGLONG KeQueryInterruptTime(void);
NTKERNELAPI ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

// ---------------------------------------------------------------------------
// System work items.
typedef enum _WORK_QUEUE_TYPE : int {
    CriticalWorkQueue = 0,
    DelayedWorkQueue = 1,
    HyperCriticalWorkQueue = 2,
    // A bound rather than a queue: valid queue types lie below 3.
    MaximumWorkQueue = 3
} WORK_QUEUE_TYPE;

typedef VOID WORKER_THREAD_ROUTINE(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE *PWORKER_THREAD_ROUTINE;

typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    volatile PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;
static_assert(sizeof(WORK_QUEUE_ITEM) == 32, "WORK_QUEUE_ITEM layout");
static_assert(offsetof(WORK_QUEUE_ITEM, WorkerRoutine) == 16, "WORK_QUEUE_ITEM layout");

// The do/while wrapper makes the three assignments one statement, usable in an unbraced if/else.
// Item is expanded three times, so pass an expression without side effects. List.Blink is left as
// it was.
#define ExInitializeWorkItem(Item, Routine, Context) \
    do {                                             \
        (Item)->WorkerRoutine = (Routine);           \
        (Item)->Parameter = (Context);               \
        (Item)->List.Flink = NULL;                   \
    } while (0)

NTKERNELAPI VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);

// ---------------------------------------------------------------------------
// Pool. Memory is not zeroed: a new block holds a fill pattern.
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
NTKERNELAPI VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID ExFreePool(PVOID P);

// ---------------------------------------------------------------------------
// Bug checks end the simulated run with a verifier report.
NTKERNELAPI __attribute__((noreturn)) VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                                                        ULONG_PTR BugCheckParameter2,
                                                        ULONG_PTR BugCheckParameter3,
                                                        ULONG_PTR BugCheckParameter4);

// ---------------------------------------------------------------------------
// Interlocked operations: full barriers, returning what the kit's routines do.
// Each is a point where, on a machine with several processors, another
// processor may run first (not a Windows routine: the simulation's own).
NTKERNELAPI VOID SimInterlockedOperation(void);
// Returns the new value: a count of 4 becomes 5 and 5 is returned. The simulation's hook runs
// before the atomic step, so a change made there by another processor is included in the result.
inline LONG InterlockedIncrement(LONG volatile *Addend)
{
    SimInterlockedOperation();
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the new value, so when a reference count falls from 1 to 0 only the caller that made
// that step gets zero from it.
inline LONG InterlockedDecrement(LONG volatile *Addend)
{
    SimInterlockedOperation();
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile *Target, LONG Value)
{
    SimInterlockedOperation();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Unlike InterlockedIncrement, returns the value before the addition: 10 with Value -3 leaves 7
// and returns 10.
inline LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value)
{
    SimInterlockedOperation();
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
// Returns the old value whether or not the store happens. On a mismatch the built-in writes the
// value it found into the local Comparand; on a match Comparand already equals it. With Comparand
// 5 and Exchange 9, a target of 5 becomes 9 and 5 is returned; a target of 7 stays and 7 is
// returned. The false argument asks for the strong form, which never fails spuriously, so a result
// equal to the caller's comparand proves the store.
inline LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comparand)
{
    SimInterlockedOperation();
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// Returns the bits as they were before the change: 4 with Value 1 leaves 5 and returns 4, so a
// caller can tell whether it was the one to set a flag.
inline LONG InterlockedOr(LONG volatile *Destination, LONG Value)
{
    SimInterlockedOperation();
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
// Value is the mask of bits to keep, and the old value is returned: 6 with mask 3 leaves 2 and
// returns 6.
inline LONG InterlockedAnd(LONG volatile *Destination, LONG Value)
{
    SimInterlockedOperation();
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
// The volatile qualifier applies to the pointer slot, not to what it points at. The previous
// pointer is returned, so swapping in NULL lets one caller take over the old pointer.
inline PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value)
{
    SimInterlockedOperation();
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Works as InterlockedCompareExchange does, on a pointer-sized slot. With a NULL Comparand it
// publishes a pointer once: a NULL result means this caller's pointer was stored, and any other
// result is the pointer already there.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange, PVOID Comparand)
{
    SimInterlockedOperation();
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
