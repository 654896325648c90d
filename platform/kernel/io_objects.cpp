/*
 * Keeps the simulated kernel's driver, device and file objects and its IRPs. Each object is a pool
 * block that drivers see, paired with a private record in a map keyed by the object's address; a
 * lookup there tells a live object from a stray pointer, which the verifier then reports. A device
 * ends in two steps: deletion hides it and drops the creation reference, and its memory goes once
 * nothing holds it any more. File objects hold a reference on their device, so the last one to go
 * can free a deleted device. IRPs are recorded with their owner, which lets the unload check count
 * what a driver left behind. Rules that force pending results, and the calls they affect, are
 * tracked here as well.
 */
#include "kernel/io_objects.h"

#include <cstdio>
#include <cstring>

#include "kernel/io_internal.h"
#include "kernel/object_namespace.h"
#include "kernel/wide_text.h"

namespace tq58::sim {

namespace {

// The first character lands in the lowest byte, so 'D','e','v','i' gives 0x69766544 and reads
// "Devi" in little-endian memory. The uint8_t casts keep a negative char from spreading its sign
// bits.
constexpr ULONG poolTag(char a, char b, char c, char d)
{
    return ULONG(uint8_t(a)) | ULONG(uint8_t(b)) << 8 | ULONG(uint8_t(c)) << 16 | ULONG(uint8_t(d)) << 24;
}
constexpr ULONG kDeviceTag = poolTag('D', 'e', 'v', 'i');
constexpr ULONG kDriverTag = poolTag('D', 'r', 'v', 'r');
constexpr ULONG kFileTag = poolTag('F', 'i', 'l', 'e');
constexpr size_t kObjectAlignment = 16;

// Rounds up to a multiple of 16: 0x1008 becomes 0x1010, and 0x1010 stays. The result can lie up to
// 15 bytes into the block, so each allocation adds kObjectAlignment to its size.
void *alignUp(void *p)
{
    auto value = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<void *>((value + kObjectAlignment - 1) & ~uintptr_t(kObjectAlignment - 1));
}

std::string hex(const void *p)
{
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

} // namespace

// Lives in devices_ from createDevice until releaseDeviceIfUnused, thus beyond IoDeleteDevice
// while references remain.
struct IoObjects::DeviceRecord {
    PDEVICE_OBJECT device = nullptr;
    // The address the pool returned. It must be the one freed, since device may be aligned to a
    // later address.
    void *block = nullptr;
    LONG_PTR references = 1; // the creation reference, dropped by IoDeleteDevice
    bool deleted = false;
    // The device directly below in the stack, the reverse of that device's AttachedDevice; attach
    // and detach change both sides together.
    PDEVICE_OBJECT lower = nullptr;
    POWER_STATE systemState{};
    POWER_STATE deviceState{};
};

// Owns the characters that the file object's FileName points at, so name must not change while the
// file object lives.
struct IoObjects::FileRecord {
    PFILE_OBJECT file = nullptr;
    void *block = nullptr;
    std::u16string name;
    LONG_PTR references = 1;
};

// driverName and serviceName back the UNICODE_STRINGs in the driver object and its extension;
// changing them would leave those pointers stale.
struct IoObjects::DriverRecord {
    PDRIVER_OBJECT driver = nullptr;
    void *block = nullptr;
    std::u16string driverName;
    std::u16string serviceName;
    std::string image;
};

IoObjects::IoObjects(Machine &machine) : machine_(machine)
{
    KeInitializeSpinLock(&cancelLock_);
    machine_.verifier().nameObject(&cancelLock_, "the cancel spin lock");
}

IoObjects::~IoObjects()
{
    // The pool goes with the machine; only the bookkeeping is dropped here.
}

IoObjects &IoObjects::current() { return Machine::current().component<IoObjects>(); }

// ---------------------------------------------------------------------------
// Driver objects.

PDRIVER_OBJECT IoObjects::createDriverObject(std::u16string_view serviceName, std::string image)
{
    // Driver object and extension share one block. Each is aligned on its own, hence two lots of
    // padding.
    size_t size = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + 2 * kObjectAlignment;
    // No null check follows, because a must-succeed pool request does not return null.
    void *block = machine_.pool().allocate(NonPagedPoolMustSucceed, size, kDriverTag, "kernel");
    memset(block, 0, size);
    auto *driver = static_cast<PDRIVER_OBJECT>(alignUp(block));
    auto *extension = static_cast<PDRIVER_EXTENSION>(alignUp(driver + 1));
    auto record = std::make_unique<DriverRecord>();
    record->driver = driver;
    record->block = block;
    record->driverName = u"\\Driver\\" + std::u16string(serviceName);
    record->serviceName = std::u16string(serviceName);
    record->image = std::move(image);

    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    // Until the driver's entry fills them, every major function fails.
    for (PDRIVER_DISPATCH &entry : driver->MajorFunction)
        entry = io::invalidDeviceRequest;
    extension->DriverObject = driver;
    // Lengths are in bytes without a terminator: \Driver\abc has 11 characters, so Length is 22.
    // The text must already sit in the record; moving the unique_ptr later does not move the
    // record itself.
    auto setString = [](UNICODE_STRING &s, std::u16string &text) {
        s.Buffer = reinterpret_cast<PWSTR>(text.data());
        s.Length = USHORT(text.size() * sizeof(WCHAR));
        s.MaximumLength = s.Length;
    };
    setString(driver->DriverName, record->driverName);
    setString(extension->ServiceKeyName, record->serviceName);
    drivers_.emplace(driver, std::move(record));
    return driver;
}

void IoObjects::addDriverObjectDeleteHook(std::function<void(PDRIVER_OBJECT)> hook)
{
    driverDeleteHooks_.push_back(std::move(hook));
}

void IoObjects::deleteDriverObject(PDRIVER_OBJECT driver)
{
    auto it = drivers_.find(driver);
    if (it == drivers_.end())
        machine_.verifier().fail("deleting " + hex(driver) + ", which is no driver object");
    // Hooks run while the record still exists, so driverImage works inside them. A hook must not
    // delete this same driver, as the iterator is used afterwards.
    for (auto &hook : driverDeleteHooks_)
        hook(driver);
    // Read before the erase, which destroys the record.
    void *block = it->second->block;
    drivers_.erase(it);
    machine_.pool().free(block);
}

// An unknown driver gives an empty string, which callers take as "no image known".
std::string IoObjects::driverImage(PDRIVER_OBJECT driver) const
{
    auto it = drivers_.find(driver);
    return it == drivers_.end() ? std::string() : it->second->image;
}

// Searches devices_ and not the driver's own list, so a deleted device that is still referenced
// counts too.
bool IoObjects::hasDeviceObjects(PDRIVER_OBJECT driver) const
{
    for (const auto &[address, record] : devices_) {
        if (record->device->DriverObject == driver)
            return true;
    }
    return false;
}

void IoObjects::addDeviceReleasedHook(std::function<void(PDRIVER_OBJECT)> hook)
{
    deviceReleasedHooks_.push_back(std::move(hook));
}

// Fails with one report when the driver leaves devices or IRPs behind. The driver's list no longer
// holds devices passed to IoDeleteDevice, so those are not counted even if something still
// references them.
void IoObjects::checkDriverUnload(PDRIVER_OBJECT driver)
{
    std::string image = driverImage(driver);
    size_t devices = 0;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice)
        ++devices;
    // An empty owner would make liveIrpCount return the IRPs of all drivers, so an unknown image
    // counts as none.
    size_t irps = image.empty() ? 0 : liveIrpCount(image);
    if (devices == 0 && irps == 0)
        return;
    std::string report = "driver " + (image.empty() ? hex(driver) : image) + " unloaded with";
    if (devices != 0)
        report += " " + std::to_string(devices) + " device object(s) not deleted";
    if (irps != 0)
        report += std::string(devices != 0 ? " and" : "") + " " + std::to_string(irps) + " IRP(s) it allocated not freed";
    machine_.verifier().fail(report);
}

// ---------------------------------------------------------------------------
// Device objects.

IoObjects::DeviceRecord *IoObjects::record(const void *device) const
{
    auto it = devices_.find(device);
    return it == devices_.end() ? nullptr : it->second.get();
}

bool IoObjects::isDevice(const void *object) const { return record(object) != nullptr; }

// An address that is no device, or is one no longer, counts as deleted.
bool IoObjects::isDeleted(PDEVICE_OBJECT device) const
{
    DeviceRecord *r = record(device);
    return r == nullptr || r->deleted;
}

// Includes devices that are deleted but still held.
size_t IoObjects::liveDeviceCount() const { return devices_.size(); }

NTSTATUS IoObjects::createDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, DEVICE_TYPE type,
                                 ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT *result)
{
    *result = nullptr;
    // The verifier's fail does not return, so the code below can rely on a known driver.
    if (driver == nullptr || drivers_.count(driver) == 0)
        machine_.verifier().fail("IoCreateDevice with " + hex(driver) + ", which is no driver object");

    std::u16string deviceName;
    auto &names = machine_.component<ObjectNamespace>();
    // With the autogenerate flag a name passed by the caller is ignored. No name, or one of zero
    // length, makes an unnamed device.
    if ((characteristics & FILE_AUTOGENERATED_DEVICE_NAME) == 0 && name != nullptr && name->Length != 0) {
        // Length is in bytes, so an odd value cannot be a whole number of 16-bit characters.
        if (name->Buffer == nullptr || (name->Length & 1) != 0)
            return STATUS_OBJECT_NAME_INVALID;
        deviceName = wide::fromWide(name->Buffer, name->Length);
        // A symbolic link of that name collides just as a device does.
        if (names.findDevice(deviceName) != nullptr || !names.linkTarget(deviceName).empty())
            return STATUS_OBJECT_NAME_COLLISION;
    }

    // The extension is rounded up to 16 bytes, so 20 become 32; device->Size below still reports
    // the size that was asked for.
    size_t extensionBytes = ALIGN_UP_BY(extensionSize, kObjectAlignment);
    size_t size = sizeof(DEVICE_OBJECT) + extensionBytes + kObjectAlignment;
    void *block = machine_.pool().allocate(NonPagedPool, size, kDeviceTag, "kernel");
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    memset(block, 0, size);
    auto *device = static_cast<PDEVICE_OBJECT>(alignUp(block));

    if (characteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
        // The counter skips numbers that someone took by hand.
        for (;;) {
            char text[32];
            // Eight hex digits, zero-padded: counter value 10 gives \Device\0000000a. The counter
            // moves on even when the name is taken, which lets the loop end.
            snprintf(text, sizeof text, "\\Device\\%08x", unsigned(nextAutogeneratedName_++));
            deviceName = wide::fromUtf8(text);
            if (names.findDevice(deviceName) == nullptr && names.linkTarget(deviceName).empty())
                break;
        }
    }
    if (!deviceName.empty()) {
        // Done before the record exists and before the driver's list changes, so on failure the
        // block is all there is to undo.
        NTSTATUS status = names.insertDevice(deviceName, device);
        if (!NT_SUCCESS(status)) {
            machine_.pool().free(block);
            return status;
        }
    }

    auto record = std::make_unique<DeviceRecord>();
    record->device = device;
    record->block = block;
    record->systemState.SystemState = PowerSystemWorking;
    record->deviceState.DeviceState = PowerDeviceD0;

    device->Type = IO_TYPE_DEVICE;
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + extensionSize);
    device->DriverObject = driver;
    device->Flags = DO_DEVICE_INITIALIZING;
    if (exclusive)
        device->Flags |= DO_EXCLUSIVE;
    if (!deviceName.empty())
        device->Flags |= DO_DEVICE_HAS_NAME;
    device->Characteristics = characteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    device->DeviceExtension = extensionSize != 0 ? static_cast<void *>(device + 1) : nullptr;
    device->DeviceType = type;
    // A lone device needs one IRP stack location; attach raises this for a device placed on top of
    // others.
    device->StackSize = 1;
    InitializeListHead(&device->Queue.ListEntry);
    // Starts signaled, meaning the lock is free: the first wait takes it and resets the event.
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    // Points at the private DeviceRecord and not at a real DEVOBJ_EXTENSION, so its fields must
    // not be read through this type.
    device->DeviceObjectExtension = reinterpret_cast<PDEVOBJ_EXTENSION>(record.get());

    // New devices go to the front, so the driver's list runs from newest to oldest.
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
    devices_.emplace(device, std::move(record));
    *result = device;
    return STATUS_SUCCESS;
}

void IoObjects::deleteDevice(PDEVICE_OBJECT device)
{
    DeviceRecord *r = record(device);
    if (r == nullptr)
        machine_.verifier().fail("IoDeleteDevice on " + hex(device) + ", which is no live device object");
    if (r->deleted)
        machine_.verifier().fail("IoDeleteDevice called twice on device object " + hex(device));
    r->deleted = true;
    // The name is freed at once, so a new device can take it even while references keep this one's
    // memory.
    machine_.component<ObjectNamespace>().removeDevice(device);
    device->Flags &= ~DO_DEVICE_HAS_NAME;

    PDRIVER_OBJECT driver = device->DriverObject;
    // Walks the links themselves and not the devices, so removing the first entry needs no special
    // case.
    for (PDEVICE_OBJECT *link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            break;
        }
    }
    device->NextDevice = nullptr;
    // Comes after the unlinking, because the release below may free the device and its record.
    --r->references;
    releaseDeviceIfUnused(r);
}

// Frees the device once it is deleted, has no object references and its own ReferenceCount is
// zero. Callers must not touch r or the device afterwards.
void IoObjects::releaseDeviceIfUnused(DeviceRecord *r)
{
    if (!r->deleted || r->references > 0 || r->device->ReferenceCount > 0)
        return;
    // Checks both directions, so a lower device that another device has since been attached to is
    // left alone. This is a report and not a failure: the pointer is cleared and the release goes
    // on.
    if (r->lower != nullptr && r->lower->AttachedDevice == r->device) {
        // The lower device would keep pointing at freed memory.
        machine_.verifier().report("device object " + hex(r->device) + " freed while still attached to " +
                                   hex(r->lower) + " (IoDetachDevice missing)");
        r->lower->AttachedDevice = nullptr;
    }
    // Both values are copied because the erase destroys r and the free takes the device object.
    void *block = r->block;
    PDRIVER_OBJECT driver = r->device->DriverObject;
    devices_.erase(r->device);
    machine_.pool().free(block);
    // Runs last, so hasDeviceObjects no longer counts this device when a hook asks whether the
    // driver has any left.
    for (auto &hook : deviceReleasedHooks_)
        hook(driver);
}

// Null for the bottom of a stack as well as for an unknown device.
PDEVICE_OBJECT IoObjects::attachedTo(PDEVICE_OBJECT device) const
{
    DeviceRecord *r = record(device);
    return r == nullptr ? nullptr : r->lower;
}

PDEVICE_OBJECT IoObjects::attach(PDEVICE_OBJECT source, PDEVICE_OBJECT target)
{
    DeviceRecord *sourceRecord = record(source);
    if (sourceRecord == nullptr || record(target) == nullptr)
        machine_.verifier().fail("IoAttachDeviceToDeviceStack with " + hex(source) + " and " + hex(target) +
                                 ": not both live device objects");
    // The target may be any device in the stack; the source goes on its top. With B on A,
    // attaching C to A returns B and gives C a StackSize of 3.
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    DeviceRecord *topRecord = record(top);
    // A top that is being deleted takes no new device. The caller gets null and neither device has
    // been changed.
    if (topRecord == nullptr || topRecord->deleted)
        return nullptr;
    top->AttachedDevice = source;
    source->StackSize = CCHAR(top->StackSize + 1);
    source->AlignmentRequirement = top->AlignmentRequirement;
    source->SectorSize = top->SectorSize;
    sourceRecord->lower = top;
    return top;
}

// Takes the lower device, the one attach returned, and not the device being removed from it.
void IoObjects::detach(PDEVICE_OBJECT target)
{
    DeviceRecord *targetRecord = record(target);
    if (targetRecord == nullptr)
        machine_.verifier().fail("IoDetachDevice on " + hex(target) + ", which is no live device object");
    PDEVICE_OBJECT attached = target->AttachedDevice;
    if (attached == nullptr)
        return;
    // The upper device's record is looked up again, as the device may be unknown by now.
    if (DeviceRecord *attachedRecord = record(attached))
        attachedRecord->lower = nullptr;
    target->AttachedDevice = nullptr;
    // Can free the target if it was deleted earlier, so nothing may use it after this.
    releaseDeviceIfUnused(targetRecord);
}

// Records the new state and returns the one before it. System and device states are kept apart,
// starting at PowerSystemWorking and PowerDeviceD0.
POWER_STATE IoObjects::setPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state)
{
    DeviceRecord *r = record(device);
    if (r == nullptr)
        machine_.verifier().fail("PoSetPowerState on " + hex(device) + ", which is no live device object");
    POWER_STATE &slot = type == SystemPowerState ? r->systemState : r->deviceState;
    POWER_STATE previous = slot;
    slot = state;
    return previous;
}

// Unlike setPowerState, an unknown device is no failure here: the result is a zeroed state.
POWER_STATE IoObjects::powerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type) const
{
    DeviceRecord *r = record(device);
    POWER_STATE none{};
    if (r == nullptr)
        return none;
    return type == SystemPowerState ? r->systemState : r->deviceState;
}

// ---------------------------------------------------------------------------
// Object references.

LONG_PTR IoObjects::reference(void *object)
{
    if (DeviceRecord *r = record(object)) {
        // A deleted device can have no references left and still exist because its ReferenceCount
        // is above zero. It must not be revived in that time.
        if (r->references <= 0 && r->deleted)
            machine_.verifier().fail("reference taken on deleted device object " + hex(object));
        return ++r->references;
    }
    if (auto it = files_.find(object); it != files_.end())
        return ++it->second->references;
    machine_.verifier().fail("ObReferenceObject on " + hex(object) + ", which is no object the kernel knows");
}

LONG_PTR IoObjects::dereference(void *object)
{
    if (DeviceRecord *r = record(object)) {
        if (r->references <= 0)
            machine_.verifier().fail("ObDereferenceObject on device object " + hex(object) +
                                     " without a reference to drop");
        // Copied first, because the release may destroy the record that holds the count.
        LONG_PTR left = --r->references;
        releaseDeviceIfUnused(r);
        return left;
    }
    if (auto it = files_.find(object); it != files_.end()) {
        LONG_PTR left = --it->second->references;
        // A file object has no separate delete step: dropping its last reference frees it at once.
        if (left == 0)
            releaseFileObject(it->second.get());
        return left;
    }
    machine_.verifier().fail("ObDereferenceObject on " + hex(object) + ", which is no object the kernel knows");
}

// Zero also stands for an object that is not known.
LONG_PTR IoObjects::referenceCount(const void *object) const
{
    if (DeviceRecord *r = record(object))
        return r->references;
    if (auto it = files_.find(object); it != files_.end())
        return it->second->references;
    return 0;
}

// ---------------------------------------------------------------------------
// File objects.

PFILE_OBJECT IoObjects::createFileObject(PDEVICE_OBJECT device, std::u16string_view fileName)
{
    size_t size = sizeof(FILE_OBJECT) + kObjectAlignment;
    void *block = machine_.pool().allocate(NonPagedPoolMustSucceed, size, kFileTag, "kernel");
    memset(block, 0, size);
    auto *file = static_cast<PFILE_OBJECT>(alignUp(block));
    auto record = std::make_unique<FileRecord>();
    record->file = file;
    record->block = block;
    record->name = std::u16string(fileName);
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    // An empty name gives a null Buffer with Length 0, so a driver sees no name at all.
    file->FileName.Buffer = record->name.empty() ? nullptr : reinterpret_cast<PWSTR>(record->name.data());
    file->FileName.Length = USHORT(record->name.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = file->FileName.Length;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    InitializeListHead(&file->IrpList);
    // The file object holds its device object, as an open handle does.
    reference(device);
    files_.emplace(file, std::move(record));
    return file;
}

bool IoObjects::isFileObject(const void *object) const { return files_.count(object) != 0; }

// Copies what it needs before the erase destroys the record. The device is dereferenced last,
// since that may free a deleted device and run the release hooks.
void IoObjects::releaseFileObject(FileRecord *record)
{
    PFILE_OBJECT file = record->file;
    void *block = record->block;
    PDEVICE_OBJECT device = file->DeviceObject;
    files_.erase(file);
    machine_.pool().free(block);
    dereference(device);
}

// ---------------------------------------------------------------------------
// IRPs.

PIRP IoObjects::allocateIrp(CCHAR stackSize, const void *returnAddress, const std::string &owner)
{
    if (stackSize <= 0)
        return nullptr;
    USHORT size = IoSizeOfIrp(stackSize);
    // Without a named owner, the driver image holding the return address is taken as the owner,
    // both here and in the IRP's record.
    void *memory = owner.empty() ? machine_.pool().allocateFromCaller(NonPagedPool, size, kIrpPoolTag, returnAddress)
                                 : machine_.pool().allocate(NonPagedPool, size, kIrpPoolTag, owner);
    if (memory == nullptr)
        return nullptr;
    auto *irp = static_cast<PIRP>(memory);
    IoInitializeIrp(irp, size, stackSize);
    std::string recordedOwner = owner.empty() ? Pool::imageOwner(returnAddress) : owner;
    irps_[irp] = IrpRecord{recordedOwner};
    // The pool may hand out an address used before. An old freed mark or finisher left under it
    // would be applied to the new IRP.
    freedIrps_.erase(irp);
    finishers_.erase(irp);
    return irp;
}

// The mark alone is not enough: if the pool has given the address to another allocation, it is
// live again and no longer the freed IRP.
bool IoObjects::wasFreed(const void *irp) const
{
    return freedIrps_.count(irp) != 0 && !machine_.pool().isLive(irp);
}

void IoObjects::freeIrp(PIRP irp)
{
    if (wasFreed(irp))
        machine_.verifier().fail("IoFreeIrp on IRP " + hex(irp) + ", which was freed already");
    // An address without a record still passes if the pool knows it as live, so an IRP that was
    // set up in ordinary pool memory can be freed here.
    if (irps_.erase(irp) == 0 && !machine_.pool().isLive(irp))
        machine_.verifier().fail("IoFreeIrp on " + hex(irp) + ", which is no IRP the kernel allocated");
    finishers_.erase(irp);
    machine_.pool().free(irp);
    // Remembering the address lets a second free be told apart from a pointer that was never an
    // IRP.
    freedIrps_.insert(irp);
}

// One finisher per IRP; setting another replaces the first.
void IoObjects::setIrpFinisher(PIRP irp, std::function<void(PIRP)> finisher) { finishers_[irp] = std::move(finisher); }

// Removes the finisher before handing it over, so it is given out once and may itself free the
// IRP. Without one, the result is an empty function that must be tested before a call.
std::function<void(PIRP)> IoObjects::takeIrpFinisher(PIRP irp)
{
    auto it = finishers_.find(irp);
    if (it == finishers_.end())
        return {};
    std::function<void(PIRP)> finisher = std::move(it->second);
    finishers_.erase(it);
    return finisher;
}

// An empty owner counts the IRPs of all owners.
size_t IoObjects::liveIrpCount(const std::string &owner) const
{
    if (owner.empty())
        return irps_.size();
    size_t count = 0;
    for (const auto &[irp, record] : irps_)
        count += record.owner == owner;
    return count;
}

// ---------------------------------------------------------------------------
// Forced pending results.

int IoObjects::addForcedPendingRule(ForcedPendingRule rule)
{
    // Counting starts at zero whatever the caller's copy held.
    rule.matched = 0;
    int id = nextRuleId_++;
    forcedPendingRules_.emplace(id, std::move(rule));
    return id;
}

void IoObjects::clearForcedPendingRules() { forcedPendingRules_.clear(); }

bool IoObjects::forcesPending(PDEVICE_OBJECT device, UCHAR major)
{
    bool forced = false;
    // The loop goes on after a match, because each matching rule has to count this call even if
    // another already forced it.
    for (auto &[id, rule] : forcedPendingRules_) {
        // A negative major matches every major function; an empty driver below likewise matches
        // every driver.
        if (rule.major >= 0 && rule.major != major)
            continue;
        if (!rule.driver.empty() && rule.driver != driverImage(device->DriverObject))
            continue;
        uint64_t index = rule.matched++;
        // With skip 2 and everyNth 3, matching calls 2, 5 and 8 are forced, counting from 0. An
        // everyNth of 0 forces none, and testing it first avoids a division by zero.
        if (index >= rule.skip && rule.everyNth != 0 && (index - rule.skip) % rule.everyNth == 0)
            forced = true;
    }
    return forced;
}

// Opens a forced call for one IRP at one stack location, with no completion deferred yet. The
// location is part of the key, so drivers in a stack are tracked separately for the same IRP.
void IoObjects::beginForcedCall(PIRP irp, CHAR location) { forcedCalls_[{irp, location}] = false; }

// Closes the call and tells whether a completion was deferred meanwhile, which the caller then
// still has to deal with. Without a matching beginForcedCall the answer is false.
bool IoObjects::endForcedCall(PIRP irp, CHAR location)
{
    auto it = forcedCalls_.find({irp, location});
    if (it == forcedCalls_.end())
        return false;
    bool deferred = it->second;
    forcedCalls_.erase(it);
    return deferred;
}

// True just once per forced call: the first completion at this location is put off, and a later
// one, or one outside a forced call, is not.
bool IoObjects::deferCompletionAt(PIRP irp, CHAR location)
{
    auto it = forcedCalls_.find({irp, location});
    if (it == forcedCalls_.end() || it->second)
        return false;
    it->second = true;
    return true;
}

} // namespace tq58::sim
