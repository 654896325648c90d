// The Plug and Play manager's inner records, shared by its source files.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/device_node.h"
#include "kernel/pnp_manager.h"
#include "kernel/registry_store.h"

namespace tq58::sim {

class LogicalThread;
class IoObjects;

// One loaded driver image and its driver object.
struct LoadedDriver {
    std::u16string service;
    std::string image;            // "tq58bus", the pool owner of its allocations
    std::filesystem::path file;   // the shared object
    void *handle = nullptr;       // dlopen handle
    PDRIVER_OBJECT object = nullptr;
    std::u16string registryPath;  // \Registry\Machine\SYSTEM\CurrentControlSet\Services\<service>
};

// One device object reported by a bus (or a root device).
struct PnpDevice {
    PnpDeviceInfo info;
    std::string logName = "(new device)";  // how the request log names it
    PnpDevice *parent = nullptr;
    std::vector<PnpDevice *> children;  // reported and known, in report order
    DeviceNode *node = nullptr;         // null for a refused device
    DEVICE_CAPABILITIES capabilities{};
    LoadedDriver *driver = nullptr;     // the function driver, once added
    bool stackBuilt = false;            // AddDevice succeeded and no REMOVE since
    bool relationsQueued = false;
    bool disabled = false;
};

struct PnpManager::State {
    explicit State(Machine &m) : machine(m) {}

    Machine &machine;
    RegistryStore *registry = nullptr;
    DeviceTree *tree = nullptr;
    IoObjects *io = nullptr;

    std::filesystem::path systemRoot;
    std::filesystem::path driversDirectory;
    inf::InfTarget target{"amd64", 6, 1};
    ULONG localeId = 0x0409;
    std::function<size_t(PDEVICE_OBJECT)> openHandleCounter;
    bool orphanedChildren = false;
    std::function<void(const std::u16string &, const std::u16string &)> driverKeyPreset;

    std::vector<std::unique_ptr<InstalledInfPackage>> infs;
    std::vector<std::unique_ptr<LoadedDriver>> drivers;
    std::vector<std::unique_ptr<PnpDevice>> devices;

    // Work for the manager's thread.
    std::deque<std::function<void()>> queue;
    LogicalThread *thread = nullptr;
    bool threadWaiting = false;
    bool busy = false;
    PnpRequestOutcome lastOutcome = PnpRequestOutcome::Done;

    std::vector<std::string> reports;
    std::vector<std::string> requestLog;

    // --- pnp_manager.cpp
    void post(std::function<void()> work);
    void threadBody();
    PnpDevice *findByPdo(PDEVICE_OBJECT pdo) const;
    PnpDevice *findByInstancePath(std::u16string_view path) const;
    void report(std::string text);
    void forget(PnpDevice &device);

    // --- pnp_irps.cpp: requests to a device's stack, sent on this thread.
    struct IrpResult {
        NTSTATUS status = STATUS_NOT_SUPPORTED;
        ULONG_PTR information = 0;
    };
    IrpResult sendPnpIrp(PnpDevice &device, UCHAR minor, const std::function<void(IO_STACK_LOCATION &)> &fill = {});
    // Reads (and frees) a NUL-terminated or double-NUL-terminated wide
    // string the driver returned in pool; bounded by the pool block.
    std::optional<std::u16string> takeString(ULONG_PTR information, const char *what, PnpDevice &device);
    std::optional<std::vector<std::u16string>> takeMultiString(ULONG_PTR information, const char *what,
                                                               PnpDevice &device);
    std::optional<std::u16string> queryId(PnpDevice &device, BUS_QUERY_ID_TYPE type);
    std::optional<std::vector<std::u16string>> queryIds(PnpDevice &device, BUS_QUERY_ID_TYPE type);
    std::optional<std::u16string> queryText(PnpDevice &device, DEVICE_TEXT_TYPE type);
    bool queryCapabilities(PnpDevice &device);
    // The PDOs of the device's bus relations; nothing when the query failed.
    std::optional<std::vector<PDEVICE_OBJECT>> queryBusRelations(PnpDevice &device);

    // --- pnp_enumeration.cpp
    PnpDevice &addDevice(PDEVICE_OBJECT pdo, PnpDevice *parent);
    void enumerate(PnpDevice &device);
    void install(PnpDevice &device);
    void startDevice(PnpDevice &device);
    void afterStart(PnpDevice &device);
    void processRelations(PnpDevice &device);
    void queryState(PnpDevice &device);
    void setProblem(PnpDevice &device, ULONG problem, NTSTATUS status = STATUS_SUCCESS);
    std::u16string enumKeyPath(const PnpDevice &device) const;

    // --- pnp_removal.cpp
    bool queryRemoveTree(PnpDevice &device, std::vector<PnpDevice *> &queried);
    void cancelRemove(const std::vector<PnpDevice *> &queried);
    void removeTree(PnpDevice &device);
    void removeStack(PnpDevice &device, bool deviceGone = false);
    void surpriseRemoveTree(PnpDevice &device);
    void finishSurpriseRemovals();
    bool handlesOpen(PnpDevice &device) const;
    // Whether a gone device waits for its last handle, or for a child
    // that does, before its REMOVE can go.
    bool waitsForHandles(PnpDevice &device) const;
    LoadedDriver *driverOwning(PDEVICE_OBJECT object) const;
    bool queryAndRemoveTree(PnpDevice &device);
    void requestRemove(std::u16string path, bool disable);
    void requestEnable(std::u16string path);
    void requestStopRestart(std::u16string path);
    void requestUninstall(std::u16string path);
    void deleteDeviceKeys(const DeviceNode &node);

    // --- pnp_power.cpp
    bool asleep = false;
    void systemPower(const PnpManager::SystemPowerRequest &request);
    // Stacks that take part in a system power transition, children first.
    std::vector<PnpDevice *> powerOrder() const;

    // --- driver_loader.cpp
    LoadedDriver *loadDriver(PnpDevice &device, const std::u16string &service);
    void unloadIfUnused(LoadedDriver *driver);
    void unloadAll();
    std::filesystem::path imageFileFor(const std::u16string &imagePath) const;

    // --- inf_packages.cpp
    NTSTATUS installInf(const std::filesystem::path &path, std::string *publishedName, inf::InfError *error);
    bool infInUse(std::string_view publishedName) const;
    NTSTATUS uninstallInf(std::string_view publishedName, bool force);
};

// The path of a key under HKLM\SYSTEM\CurrentControlSet.
std::u16string controlSetPath(std::u16string_view relative);
std::string narrow(std::u16string_view text);
std::u16string widen(std::string_view text);
const char *pnpMinorName(UCHAR minor);
std::string problemName(ULONG problem);

}  // namespace tq58::sim
