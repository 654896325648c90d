/*
 * Scripted answers for the tq58wh and tq58cm support routines. Each routine first notes or builds
 * a record of the call, then answers from settings, missing_ or live_, so failed calls show in the
 * logs too. Serial-device handles are addresses of Registration records: adding one puts it in
 * live_, and the remove and reestablish calls check against that set.
 */
#include "support/support_settings.h"

namespace tq58::sim {

void SupportDrivers::setRoutineMissing(SupportRoutine finder, bool missing)
{
    auto index = static_cast<std::size_t>(finder);
    // QuerySystemVersion (8) and QuerySystem98Gold (9) lie past the eight finders, so they are
    // ignored here and isRoutineMissing gives false for them.
    if (index < kSupportFinderCount)
        missing_[index] = missing;
}

bool SupportDrivers::isRoutineMissing(SupportRoutine finder) const
{
    auto index = static_cast<std::size_t>(finder);
    return index < kSupportFinderCount && missing_[index];
}

std::vector<PortManagerCall> SupportDrivers::portManagerCalls(PortManagerCall::Kind kind) const
{
    std::vector<PortManagerCall> out;
    for (const auto &call : portManagerCalls_)
        if (call.kind == kind)
            out.push_back(call);
    return out;
}

NTSTATUS SupportDrivers::find(SupportRoutine finder, void *routine, void **slot)
{
    routineCalls_.push_back(finder);
    if (slot == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A kernel routine the platform does not provide is missing as well.
    if (isRoutineMissing(finder) || routine == nullptr)
        return settings.missingRoutineStatus;
    *slot = routine;
    return STATUS_SUCCESS;
}

NTSTATUS SupportDrivers::querySystemVersion(PLONG code)
{
    routineCalls_.push_back(SupportRoutine::QuerySystemVersion);
    if (code == nullptr)
        return STATUS_INVALID_PARAMETER;
    // code is written only on success, and a success status other than STATUS_SUCCESS is passed on
    // unchanged.
    if (!NT_SUCCESS(settings.systemVersionStatus))
        return settings.systemVersionStatus;
    *code = settings.osVersionCode;
    return settings.systemVersionStatus;
}

NTSTATUS SupportDrivers::querySystem98Gold()
{
    routineCalls_.push_back(SupportRoutine::QuerySystem98Gold);
    return settings.system98Gold ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

PVOID SupportDrivers::addSerialDevice(PDEVICE_OBJECT portDevice, PDEVICE_OBJECT pdo)
{
    PortManagerCall call;
    call.kind = PortManagerCall::Kind::Add;
    call.portDevice = portDevice;
    call.pdo = pdo;
    if (!settings.addReturnsNull) {
        registrations_.push_back(std::make_unique<Registration>(Registration{portDevice, pdo}));
        call.handle = registrations_.back().get();
        live_.insert(call.handle);
    }
    portManagerCalls_.push_back(call);
    return call.handle;
}

NTSTATUS SupportDrivers::removeSerialDevice(PVOID handle)
{
    PortManagerCall call;
    call.kind = PortManagerCall::Kind::Remove;
    call.handle = handle;
    // Only live_ loses the handle. The record stays in registrations_, so its address is not
    // reused and a later add cannot revive an old handle; a second remove gives
    // STATUS_INVALID_HANDLE.
    call.knownHandle = live_.erase(handle) != 0;
    call.result = call.knownHandle ? settings.removeResult : STATUS_INVALID_HANDLE;
    portManagerCalls_.push_back(call);
    return call.result;
}

NTSTATUS SupportDrivers::reestablishSerialConnection(PVOID handle)
{
    PortManagerCall call;
    call.kind = PortManagerCall::Kind::Reestablish;
    call.handle = handle;
    call.knownHandle = handle == nullptr || live_.count(handle) != 0;
    call.result = call.knownHandle ? settings.reestablishResult : STATUS_INVALID_HANDLE;
    portManagerCalls_.push_back(call);
    return call.result;
}

} // namespace tq58::sim
