// The record that the serial tests' driver keeps for its test protocol in
// the port's protocol data: the order in which the port ran the protocol's
// hooks, and what the modem-status poller asked of it.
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

struct SerialTestProtocolLog {
    ULONG Count;
    ULONG Hooks[SERIAL_TEST_LOG_ENTRIES];
    volatile LONG ModemStatusPolls;
    NTSTATUS PollerStartStatus;
    // The modem lines the test device reports to each poll.
    ULONG ModemLines;
    // A nonzero status fails the next polls with it.
    NTSTATUS PollFailure;
};
