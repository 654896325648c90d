// Instance groups: the bus devices that share one driver key, so that with
// MultipleInstancePolicy 0 only a bus device alone in its group makes
// children. The group table keyed by driver key is still to be built; until
// then every bus device forms a group of its own, and so is alone.
#include "bus.h"

NTSTATUS JoinInstanceGroup(BusExtension *Bus)
{
    if (Bus == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    Bus->GroupOfBus = NULL;
    Bus->GroupNext = Bus;
    Bus->GroupPrev = Bus;
    return STATUS_SUCCESS;
}

VOID LeaveInstanceGroup(BusExtension *Bus)
{
    if (Bus == NULL) {
        return;
    }
    Bus->GroupNext->GroupPrev = Bus->GroupPrev;
    Bus->GroupPrev->GroupNext = Bus->GroupNext;
    Bus->GroupNext = Bus;
    Bus->GroupPrev = Bus;
    Bus->GroupOfBus = NULL;
}

BOOLEAN BusIsAloneInGroup(const BusExtension *Bus)
{
    return Bus != NULL && Bus->GroupNext == Bus;
}
