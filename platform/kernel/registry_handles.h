// Kernel handles to registry keys: what ZwOpenKey, ZwCreateKey and
// IoOpenDeviceRegistryKey hand out and ZwClose takes back. A handle value is
// never reused within a machine, so a stale handle is always detected.
#pragma once

#include "kernel/registry_store.h"

#include <map>

namespace tq58::sim {

class RegistryHandleTable {
public:
    explicit RegistryHandleTable(Machine &) {}

    // Maps generic rights to key rights (GENERIC_READ -> KEY_READ, ...).
    static ACCESS_MASK mapAccess(ACCESS_MASK desired);

    HANDLE open(RegistryKeyPtr key, ACCESS_MASK desired);
    // The key behind a handle, if the handle grants every right in
    // `required`: STATUS_INVALID_HANDLE for an unknown handle,
    // STATUS_ACCESS_DENIED when a right is missing, STATUS_KEY_DELETED when
    // the key was deleted.
    NTSTATUS reference(HANDLE handle, ACCESS_MASK required, RegistryKeyPtr &key) const;
    NTSTATUS close(HANDLE handle);
    bool isKeyHandle(HANDLE handle) const;
    std::size_t openCount() const { return handles_.size(); }

private:
    struct Entry {
        RegistryKeyPtr key;
        ACCESS_MASK granted;
    };
    std::map<ULONG_PTR, Entry> handles_;
    ULONG_PTR next_ = 0;
};

} // namespace tq58::sim
