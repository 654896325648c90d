// The I/O objects of the simulated machine: driver objects, device objects
// with their object references and attachment, file objects, the IRPs the
// kernel allocated, and the cancel spin lock. The exported Io and Ob routines
// work on it; the Plug and Play manager and the I/O manager for applications
// use its C++ side.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/machine.h"
#include "sim/nt_io.h"

namespace tq58::sim {

class IoObjects {
public:
    explicit IoObjects(Machine &machine);
    ~IoObjects();
    IoObjects(const IoObjects &) = delete;
    IoObjects &operator=(const IoObjects &) = delete;

    // The component of the current machine.
    static IoObjects &current();

    // --- Driver objects (the Plug and Play manager's side) -----------------
    // A driver object named \Driver\<serviceName>, with its extension and
    // ServiceKeyName. image names the driver image for reports ("tq58mdm").
    PDRIVER_OBJECT createDriverObject(std::u16string_view serviceName, std::string image);
    // Frees the driver object; run checkDriverUnload first.
    void deleteDriverObject(PDRIVER_OBJECT driver);
    // Runs just before a driver object is freed (e.g. to free its
    // driver-object extensions).
    void addDriverObjectDeleteHook(std::function<void(PDRIVER_OBJECT)> hook);
    // Verifier: fails the run when the driver still has device objects, or
    // IRPs that its image allocated are not freed.
    void checkDriverUnload(PDRIVER_OBJECT driver);
    std::string driverImage(PDRIVER_OBJECT driver) const;
    // Whether any device object of the driver still has memory (deleted ones
    // kept by references included): its code may still be called (a close,
    // a work item), so the image must stay loaded until this is false.
    bool hasDeviceObjects(PDRIVER_OBJECT driver) const;
    // Runs when the memory of a device object is finally released, so that a
    // deferred unload can go ahead.
    void addDeviceReleasedHook(std::function<void(PDRIVER_OBJECT)> hook);

    // --- Device objects ----------------------------------------------------
    NTSTATUS createDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, DEVICE_TYPE type,
                          ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT *result);
    void deleteDevice(PDEVICE_OBJECT device);
    bool isDevice(const void *object) const;
    // IoDeleteDevice was called (the memory may remain while referenced).
    bool isDeleted(PDEVICE_OBJECT device) const;
    // Device objects whose memory is still live (deleted ones included).
    size_t liveDeviceCount() const;
    // The device below this one in its stack (what it was attached to).
    PDEVICE_OBJECT attachedTo(PDEVICE_OBJECT device) const;
    PDEVICE_OBJECT attach(PDEVICE_OBJECT source, PDEVICE_OBJECT target);
    void detach(PDEVICE_OBJECT target);
    // Power state recorded by PoSetPowerState.
    POWER_STATE setPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state);
    POWER_STATE powerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type) const;

    // --- Object references (device and file objects) -----------------------
    LONG_PTR reference(void *object);
    LONG_PTR dereference(void *object);
    LONG_PTR referenceCount(const void *object) const;

    // --- File objects (the I/O manager's side) -----------------------------
    PFILE_OBJECT createFileObject(PDEVICE_OBJECT device, std::u16string_view fileName);
    bool isFileObject(const void *object) const;

    // --- IRPs --------------------------------------------------------------
    // IoAllocateIrp with the owner taken from the caller's image (or given).
    PIRP allocateIrp(CCHAR stackSize, const void *returnAddress, const std::string &owner = "");
    void freeIrp(PIRP irp);
    // true when irp was freed by freeIrp and its memory not reused since.
    bool wasFreed(const void *irp) const;
    // Runs when an IRP's completion walks past its first stack location:
    // the I/O manager's own completion (copy-back, status, event, free).
    void setIrpFinisher(PIRP irp, std::function<void(PIRP)> finisher);
    std::function<void(PIRP)> takeIrpFinisher(PIRP irp);
    size_t liveIrpCount(const std::string &owner = "") const;

    // --- Verifier fault injection: forced pending results -------------------
    // For the IoCallDriver calls a rule picks, a request that the called
    // driver completes before returning still reaches its caller as pending:
    // IoCallDriver returns STATUS_PENDING, and the completion walk above the
    // called driver (its caller's completion routine and up) runs later, from
    // a DPC. Callers that mishandle pending results show it.
    struct ForcedPendingRule {
        int major = -1;       // IRP_MJ_ code to match; -1: any
        std::string driver;   // image of the called driver; empty: any
        uint64_t skip = 0;    // matching calls that pass first
        uint64_t everyNth = 1;
        uint64_t matched = 0; // kept by the kernel
    };
    int addForcedPendingRule(ForcedPendingRule rule);
    void clearForcedPendingRules();
    // For IofCallDriver: whether this call is forced; begin/end bracket the
    // dispatch call. end returns true when the completion was deferred.
    bool forcesPending(PDEVICE_OBJECT device, UCHAR major);
    void beginForcedCall(PIRP irp, CHAR location);
    bool endForcedCall(PIRP irp, CHAR location);
    // For IofCompleteRequest: true when the walk must stop before completing
    // this location (a forced call is still inside its dispatch routine).
    bool deferCompletionAt(PIRP irp, CHAR location);

    // --- Cancel spin lock ---------------------------------------------------
    PKSPIN_LOCK cancelSpinLock() { return &cancelLock_; }

    Machine &machine() { return machine_; }

private:
    struct DeviceRecord;
    struct FileRecord;
    struct DriverRecord;
    struct IrpRecord {
        std::string owner;
    };
    DeviceRecord *record(const void *device) const;
    void releaseDeviceIfUnused(DeviceRecord *record);
    void releaseFileObject(FileRecord *record);

    Machine &machine_;
    KSPIN_LOCK cancelLock_ = 0;
    ULONG nextAutogeneratedName_ = 1;
    std::map<const void *, std::unique_ptr<DeviceRecord>> devices_;
    std::map<const void *, std::unique_ptr<FileRecord>> files_;
    std::map<const void *, std::unique_ptr<DriverRecord>> drivers_;
    std::map<const void *, IrpRecord> irps_;
    std::set<const void *> freedIrps_;
    std::map<const void *, std::function<void(PIRP)>> finishers_;
    std::vector<std::function<void(PDRIVER_OBJECT)>> driverDeleteHooks_;
    std::vector<std::function<void(PDRIVER_OBJECT)>> deviceReleasedHooks_;
    std::map<int, ForcedPendingRule> forcedPendingRules_;
    int nextRuleId_ = 1;
    std::map<std::pair<const void *, CHAR>, bool> forcedCalls_; // (IRP, location) -> completion deferred
};

// The tag of IRP memory: the kit's 'Irp ' constant.
constexpr ULONG kIrpPoolTag = 'I' | ('r' << 8) | ('p' << 16) | (' ' << 24);

} // namespace tq58::sim
