// Device objects, their stacks, object references and symbolic links: the
// exported routines over IoObjects and the object namespace.
#include "kernel/io_objects.h"
#include "kernel/object_namespace.h"
#include "kernel/wide_text.h"

using tq58::sim::IoObjects;
using tq58::sim::Machine;
using tq58::sim::ObjectNamespace;

// The object types drivers may name in ObReferenceObjectByPointer. Only their
// addresses matter.
struct _OBJECT_TYPE {
    const char *name;
};

namespace {

_OBJECT_TYPE deviceObjectType{"Device"};
_OBJECT_TYPE fileObjectType{"File"};
// ObReferenceObjectByPointer compares a caller's type with these pointer values. A driver gets the
// same value by dereferencing the exported variable once, as in *IoFileObjectType.
POBJECT_TYPE deviceObjectTypePointer = &deviceObjectType;
POBJECT_TYPE fileObjectTypePointer = &fileObjectType;

// A null string or buffer becomes an empty name, so callers that must tell the two apart check
// validName first.
std::u16string text(PUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    return tq58::sim::wide::fromWide(s->Buffer, s->Length);
}

// Length counts bytes, and a character takes two: 6 is a name of three characters, while 7 would
// end in the middle of one and is refused, as is 0.
bool validName(PUNICODE_STRING s) { return s != nullptr && s->Buffer != nullptr && s->Length != 0 && (s->Length & 1) == 0; }

} // namespace

POBJECT_TYPE *IoDeviceObjectType = &deviceObjectTypePointer;
POBJECT_TYPE *IoFileObjectType = &fileObjectTypePointer;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT *DeviceObject)
{
    return IoObjects::current().createDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                                             DeviceCharacteristics, Exclusive, DeviceObject);
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) { IoObjects::current().deleteDevice(DeviceObject); }

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    return IoObjects::current().attach(SourceDevice, TargetDevice);
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) { IoObjects::current().detach(TargetDevice); }

// Follows AttachedDevice upwards until a device has nothing attached. With B attached to A and C
// to B, A, B and C all give C; a lone device gives itself. The argument must not be null, and no
// reference is taken.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    return top;
}

// The reference goes to the top device, not to the one passed in, so the caller must later
// dereference the returned pointer.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    IoObjects::current().reference(top);
    return top;
}

// Requests for a file enter at the top of the stack, so this starts from the file's device and
// climbs to whatever is attached above it. No reference is taken on the result.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) { return IoGetAttachedDevice(FileObject->DeviceObject); }

LONG_PTR ObfReferenceObject(PVOID Object) { return IoObjects::current().reference(Object); }

LONG_PTR ObfDereferenceObject(PVOID Object) { return IoObjects::current().dereference(Object); }

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode)
{
    IoObjects &objects = IoObjects::current();
    // A null type skips the check and accepts the object as it is. Otherwise both the type's
    // address and the kind of object known to IoObjects must agree: a file object passed with the
    // device type is a mismatch, and so is a type other than these two.
    if (ObjectType != nullptr) {
        bool matches = (ObjectType == deviceObjectTypePointer && objects.isDevice(Object)) ||
                       (ObjectType == fileObjectTypePointer && objects.isFileObject(Object));
        if (!matches)
            return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Counted only after the check has passed, so a caller that gets a mismatch has no reference
    // to give back.
    objects.reference(Object);
    return STATUS_SUCCESS;
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    // Both names are checked before either is converted, so a bad one is refused without reaching
    // the object namespace.
    if (!validName(SymbolicLinkName) || !validName(DeviceName))
        return STATUS_OBJECT_NAME_INVALID;
    return Machine::current().component<ObjectNamespace>().createSymbolicLink(text(SymbolicLinkName),
                                                                              text(DeviceName), false);
}

// Takes the same path as IoCreateSymbolicLink and differs only in the last argument, true here,
// which tells the namespace that the link is unprotected.
NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    if (!validName(SymbolicLinkName) || !validName(DeviceName))
        return STATUS_OBJECT_NAME_INVALID;
    return Machine::current().component<ObjectNamespace>().createSymbolicLink(text(SymbolicLinkName),
                                                                              text(DeviceName), true);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    // Only the form of the name is judged here; whether such a link exists is left to the
    // namespace, whose status is returned unchanged.
    if (!validName(SymbolicLinkName))
        return STATUS_OBJECT_NAME_INVALID;
    return Machine::current().component<ObjectNamespace>().deleteSymbolicLink(text(SymbolicLinkName));
}
