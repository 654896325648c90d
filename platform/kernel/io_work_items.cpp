// I/O work items: system work items that hold a reference on their device
// object while queued and running, so the driver cannot go away under them.
#include <cstring>

#include "kernel/io_internal.h"
#include "kernel/io_objects.h"

using tq58::sim::IoObjects;
using tq58::sim::Machine;
using namespace tq58::sim::io;

struct _IO_WORKITEM {
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
};

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    void *memory = Machine::current().pool().allocateFromCaller(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag,
                                                                __builtin_return_address(0));
    if (memory == nullptr)
        return nullptr;
    auto *item = static_cast<PIO_WORKITEM>(memory);
    memset(item, 0, sizeof *item);
    item->DeviceObject = DeviceObject;
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) { Machine::current().pool().free(IoWorkItem); }

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    IoObjects &objects = IoObjects::current();
    PDEVICE_OBJECT device = IoWorkItem->DeviceObject;
    objects.reference(device);
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    // The routine may free the item; only the captured values are used.
    objects.machine().workQueues().queue(
        QueueType,
        [device, WorkerRoutine, Context] {
            WorkerRoutine(device, Context);
            IoObjects::current().dereference(device);
        },
        IoWorkItem, "IoWorkItem");
}
