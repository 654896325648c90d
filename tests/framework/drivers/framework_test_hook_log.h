// The record in which the framework test driver logs its power hooks and
// writes, one per device, hanging from the DeviceContext's driver record.
#pragma once

#include "kernel_api.h"

#define FRAMEWORK_TEST_HOOK_LOG_ENTRIES 64

#define FRAMEWORK_TEST_HOOK_POWER_QUERY 1
#define FRAMEWORK_TEST_HOOK_STATE_AGREED 2
#define FRAMEWORK_TEST_HOOK_DEVICE_POWER 3
#define FRAMEWORK_TEST_HOOK_SYSTEM_POWER 4
#define FRAMEWORK_TEST_HOOK_WRITE 5

#define FRAMEWORK_TEST_HOOK_ENTRY(hook, state) (((hook) << 8) | (state))

struct FrameworkTestHookLog {
    ULONG Count;
    ULONG Entries[FRAMEWORK_TEST_HOOK_LOG_ENTRIES];
    NTSTATUS QueryStatus; // what the power-query hook answers
};
