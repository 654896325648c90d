// The stand-ins for the outside support drivers tq58wh and tq58cm, set up per
// test through one Machine component:
//
//   auto &support = machine.component<tq58::sim::SupportDrivers>();
//   support.settings.osVersionCode = 4;                     // TQWH_QuerySystemVersion
//   support.settings.systemVersionStatus = STATUS_UNSUCCESSFUL; // ... or make it fail
//   support.settings.system98Gold = true;                   // TQWH_QuerySystem98Gold succeeds
//   support.setRoutineMissing(tq58::sim::SupportRoutine::FindPoSetPowerState);
//   support.settings.reestablishResult = STATUS_DEVICE_NOT_CONNECTED;
//   ... run ...
//   support.portManagerCalls()  // every TQCM_ call, in order
//   support.routineCalls()      // every TQWH_ call, in order
//
// A finder that is not made to fail stores the address of the simulated
// kernel's routine of the same name. A fresh machine is a system with code
// 5 that is not the older system, has every routine, and whose port manager
// accepts every call.
#pragma once

#include "kernel_api.h"

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <vector>

namespace tq58::sim {

class Machine;

enum class SupportRoutine {
    FindPoCallDriver,
    FindPoStartNextPowerIrp,
    FindPoRequestPowerIrp,
    FindPoSetPowerState,
    FindIoOpenDeviceRegistryKey,
    FindIoRegisterDeviceInterface,
    FindIoSetDeviceInterfaceState,
    FindIoGetAttachedDeviceReference,
    QuerySystemVersion,
    QuerySystem98Gold,
};
inline constexpr std::size_t kSupportFinderCount = 8; // the Find* members come first

struct PortManagerCall {
    enum class Kind { Add, Remove, Reestablish };
    Kind kind = Kind::Add;
    PDEVICE_OBJECT portDevice = nullptr; // Add
    PDEVICE_OBJECT pdo = nullptr;        // Add
    PVOID handle = nullptr;              // returned by Add, passed to Remove and Reestablish
    NTSTATUS result = STATUS_SUCCESS;    // of Remove and Reestablish
    // Remove and Reestablish: the handle designated a live registration (a
    // null handle given to Reestablish counts as known).
    bool knownHandle = true;
};

class SupportDrivers {
public:
    explicit SupportDrivers(Machine &) {}
    SupportDrivers(const SupportDrivers &) = delete;
    SupportDrivers &operator=(const SupportDrivers &) = delete;

    struct Settings {
        LONG osVersionCode = 5;
        // A negative status makes TQWH_QuerySystemVersion fail with it and
        // leave the caller's variable alone.
        NTSTATUS systemVersionStatus = STATUS_SUCCESS;
        bool system98Gold = false;
        // Status of a finder whose routine is missing.
        NTSTATUS missingRoutineStatus = STATUS_PROCEDURE_NOT_FOUND;
        // TQCM_AddSerialDevice returns null (and registers nothing).
        bool addReturnsNull = false;
        NTSTATUS removeResult = STATUS_SUCCESS;
        NTSTATUS reestablishResult = STATUS_SUCCESS;
    } settings;

    void setRoutineMissing(SupportRoutine finder, bool missing = true);
    bool isRoutineMissing(SupportRoutine finder) const;

    const std::vector<SupportRoutine> &routineCalls() const { return routineCalls_; }
    const std::vector<PortManagerCall> &portManagerCalls() const { return portManagerCalls_; }
    std::vector<PortManagerCall> portManagerCalls(PortManagerCall::Kind kind) const;
    // Registrations added and not removed.
    std::size_t liveRegistrations() const { return live_.size(); }
    bool isLiveHandle(PVOID handle) const { return live_.count(handle) != 0; }

    // The stand-ins' own side (called by the exported routines).
    NTSTATUS find(SupportRoutine finder, void *routine, void **slot);
    NTSTATUS querySystemVersion(PLONG code);
    NTSTATUS querySystem98Gold();
    PVOID addSerialDevice(PDEVICE_OBJECT portDevice, PDEVICE_OBJECT pdo);
    NTSTATUS removeSerialDevice(PVOID handle);
    NTSTATUS reestablishSerialConnection(PVOID handle);

private:
    struct Registration {
        PDEVICE_OBJECT portDevice;
        PDEVICE_OBJECT pdo;
    };
    std::array<bool, kSupportFinderCount> missing_{};
    std::vector<SupportRoutine> routineCalls_;
    std::vector<PortManagerCall> portManagerCalls_;
    // The handle is the address of the registration record.
    std::vector<std::unique_ptr<Registration>> registrations_;
    std::set<PVOID> live_;
};

} // namespace tq58::sim
