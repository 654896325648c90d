// The machine's network configuration as the network configuration objects
// show it: the installed components with the results their removal gives,
// and another program that may hold the configuration's write lock. A test
// scripts it; CoCreateInstance of CLSID_CNetCfg hands out objects over it.
#pragma once

#include "sim/nt_types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tq58::sim {

class Machine;

namespace win32 {

struct NetComponent {
    std::u16string id; // as FindComponent takes it, compared without case
    GUID classGuid{};
    HRESULT deinstallResult = 0; // S_OK, NETCFG_S_REBOOT or a failure
    HRESULT applyResult = 0;
    bool installed = true;
};

class NetConfiguration {
public:
    explicit NetConfiguration(Machine &) {}

    std::vector<NetComponent> components;
    // Another program holding the write lock for this many more attempts.
    std::u16string lockHolder;
    int lockHeldForAttempts = 0;
    // COM was initialised on the program's thread before it started.
    bool comInitializedBefore = false;
    HRESULT initializeResult = 0;

    // What the program did, for tests: "CoInitialize", "AcquireWriteLock", ...
    std::vector<std::string> calls;
    // Objects alive now, and the balance of CoInitialize and CoUninitialize.
    int liveObjects = 0;
    int comInitializations = 0;
    bool writeLocked = false;
    bool initialized = false;

    NetComponent *find(const std::u16string &id);
};

} // namespace win32
} // namespace tq58::sim
