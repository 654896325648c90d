// The record that the serial tests' driver keeps for its test protocol in
// the port's protocol data: the order in which the port ran the protocol's
// hooks, what the modem-status poller asked of it, and the control request
// that its scripted IOCTL sends.
#pragma once

#include "kernel_api.h"

#define SERIAL_TEST_HOOK_START 1u
#define SERIAL_TEST_HOOK_STOP 2u
#define SERIAL_TEST_HOOK_PIPES 3u
#define SERIAL_TEST_HOOK_PRE_OPEN 4u
#define SERIAL_TEST_HOOK_START_RECEIVE 5u
#define SERIAL_TEST_HOOK_CLASS_OPEN 6u
#define SERIAL_TEST_HOOK_STOP_RECEIVE 7u
#define SERIAL_TEST_HOOK_CLASS_CLOSE 8u

// The driver-key value whose bit (1 << hook) makes that hook fail with
// STATUS_UNSUCCESSFUL, read at every call.
#define SERIAL_TEST_FAIL_VALUE L"TestFailHooks"
// Nonzero: the class open starts the modem-status poller (and the class
// close stops it), as the protocols without an interrupt endpoint do.
#define SERIAL_TEST_POLLER_VALUE L"TestStartPoller"

#define SERIAL_TEST_LOG_ENTRIES 64u

// What IOCTL_SERIAL_SET_BREAK_ON does while a script is set: one control
// request, on the application's IRP or synchronously.
#define SERIAL_TEST_CONTROL_NONE 0u // the shared break handler answers
#define SERIAL_TEST_CONTROL_CLASS 1u
#define SERIAL_TEST_CONTROL_VENDOR_IN 2u
#define SERIAL_TEST_CONTROL_VENDOR_OUT 3u
#define SERIAL_TEST_CONTROL_IN_SYNC 4u
#define SERIAL_TEST_CONTROL_COMM_FEATURE_SYNC 5u
#define SERIAL_TEST_CONTROL_VENDOR_OUT_SYNC 6u
#define SERIAL_TEST_CONTROL_PROPERTIES_SYNC 7u
// Not a request: starts the modem-status poller once more, as a second
// class open would.
#define SERIAL_TEST_CONTROL_START_POLLER 8u

// The completion callback of an asynchronous request.
#define SERIAL_TEST_CALLBACK_NONE 0u   // no callback
#define SERIAL_TEST_CALLBACK_RECORD 1u // records the reply, keeps the IRP's status
#define SERIAL_TEST_CALLBACK_MAP 2u    // records, then MapControlRequestStatus
#define SERIAL_TEST_CALLBACK_IGNORE 3u // records, then IgnoreControlRequestFailure

#define SERIAL_TEST_CONTROL_DATA 600u

struct SerialTestControlScript {
    ULONG Kind;
    ULONG Callback;
    UCHAR Request;
    USHORT Value;
    USHORT Index;    // the synchronous IN request's wIndex
    USHORT Function; // the synchronous IN request's URB function
    ULONG Length;
    UCHAR Data[SERIAL_TEST_CONTROL_DATA]; // OUT data; the IN reply lands here
    NTSTATUS SendStatus;                  // what the send routine returned
    ULONG Callbacks;
    UCHAR CallbackSawUrb;
    ULONG Transferred;
    NTSTATUS CallbackIrpStatus; // the IRP's status as the callback found it
    PVOID CallbackContext;
};

struct SerialTestProtocolLog {
    ULONG Count;
    ULONG Hooks[SERIAL_TEST_LOG_ENTRIES];
    volatile LONG ModemStatusPolls;
    NTSTATUS PollerStartStatus;
    // The modem lines the test device reports to each poll.
    ULONG ModemLines;
    // A nonzero status fails the next polls with it.
    NTSTATUS PollFailure;
    // Nonzero: each poll asks the device with a vendor IN request of this
    // bRequest (one byte of modem lines), as the vendor protocols do.
    UCHAR PollRequest;
    SerialTestControlScript Control;
};
