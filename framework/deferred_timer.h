// DeferredTimer: the framework's timer object. A KTIMER with its KDPC whose
// work runs either in a DPC-level callback or in a work item at PASSIVE_LEVEL,
// each side optionally periodic. The in-flight counts let a cancel wait for a
// callback that is already running.
#pragma once

#include "kernel_api.h"

struct DeferredTimer;

typedef VOID (*DeferredTimerCallback)(DeferredTimer *Timer, PVOID Context);

struct DeferredTimer {
    KTIMER Timer;
    KDPC Dpc;
    UCHAR DpcRearm;
    volatile LONG InFlight;
    ULONG DpcPeriodMs;
    DeferredTimerCallback DpcCallback;
    PVOID DpcContext;
    WORK_QUEUE_ITEM WorkItem;
    KEVENT WorkDone;
    volatile LONG WorkInFlight;
    UCHAR WorkRearm;
    ULONG WorkPeriodMs;
    DeferredTimerCallback WorkCallback;
    PVOID WorkContext;
};

NTSTATUS InitDeferredTimer(DeferredTimer *Timer, DeferredTimerCallback WorkCallback, PVOID WorkContext);
// Sets up only the DPC side: Callback runs at DISPATCH_LEVEL on each expiry.
NTSTATUS InitDpcDeferredTimer(DeferredTimer *Timer, DeferredTimerCallback Callback, PVOID Context);
VOID ArmPeriodicTimer(DeferredTimer *Timer, ULONG PeriodMs);
VOID CancelDeferredTimer(DeferredTimer *Timer);
VOID StopDeferredTimer(DeferredTimer *Timer);
VOID DeferredTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
VOID DeferredTimerQueueWork(DeferredTimer *Timer, PVOID Context);
VOID DeferredTimerWorker(PVOID Parameter);
