/*
 * Turns each power IRP into one text line and appends it to the log, with the device's name from
 * the namer and the state's from powerStateName.
 */
#include "kernel/power_log.h"

namespace tq58::sim {

PowerLog::PowerLog(Machine &) {}

std::string powerStateName(POWER_STATE_TYPE type, ULONG state)
{
    // State values start at 1 for S0 and D0, hence the subtraction: system state 4 gives "S3", and
    // 0 gives "S?".
    if (type == SystemPowerState)
        return state == 0 ? "S?" : "S" + std::to_string(state - 1);
    return state == 0 ? "D?" : "D" + std::to_string(state - 1);
}

const char *powerMinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_WAIT_WAKE:
        return "WAIT_WAKE";
    case IRP_MN_POWER_SEQUENCE:
        return "POWER_SEQUENCE";
    case IRP_MN_SET_POWER:
        return "SET_POWER";
    case IRP_MN_QUERY_POWER:
        return "QUERY_POWER";
    default:
        return "POWER";
    }
}

void PowerLog::record(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state)
{
    std::string name = namer_ ? namer_(device) : std::string("device");
    ULONG value = type == SystemPowerState ? ULONG(state.SystemState) : ULONG(state.DeviceState);
    entries_.push_back(name + " " + powerMinorName(minor) + " " + powerStateName(type, value));
}

} // namespace tq58::sim
