// The simulated Plug and Play manager: a Machine component that keeps the
// device tree and the Enum, Control\Class and Services keys, installs driver
// packages (INF files), loads driver images, and sends the Plug and Play
// requests of device arrival, start, stop, removal and surprise removal in the
// order Windows sends them.
//
// Every Plug and Play request goes out on the manager's own logical thread,
// at PASSIVE_LEVEL, one at a time, starting with STATUS_NOT_SUPPORTED. The
// request routines below only queue work for that thread: a caller lets the
// machine run (waitUntilIdle) to see the outcome.
//
// A device whose driver cannot be installed, loaded, added or started gets a
// problem code (the CM_PROB_ numbers) and the run goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/inf_file.h"
#include "kernel/machine.h"
#include "sim/nt_io.h"

namespace tq58::sim {

struct DeviceNode;

// Device problem codes, as the configuration manager numbers them.
inline constexpr ULONG kCmProbFailedStart = 0x0A;
inline constexpr ULONG kCmProbDisabled = 0x16;
inline constexpr ULONG kCmProbDeviceNotThere = 0x18;
inline constexpr ULONG kCmProbFailedInstall = 0x1C;
inline constexpr ULONG kCmProbFailedAdd = 0x1F;
inline constexpr ULONG kCmProbFailedDriverEntry = 0x25;
inline constexpr ULONG kCmProbDriverFailedLoad = 0x27;
inline constexpr ULONG kCmProbDriverServiceKeyInvalid = 0x28;
inline constexpr ULONG kCmProbDuplicateDevice = 0x2A;
inline constexpr ULONG kCmProbFailedPostStart = 0x2B;

// Enum key ConfigFlags bits.
inline constexpr ULONG kConfigFlagDisabled = 0x00000001;
inline constexpr ULONG kConfigFlagFailedInstall = 0x00000040;

// Where a device stands, as the manager sees it.
enum class PnpDeviceState {
    Enumerated,       // IDs read, no driver running
    Started,
    QueryStopped,     // QUERY_STOP succeeded, STOP or CANCEL_STOP to follow
    Stopped,          // STOP sent, START to follow
    QueryRemoved,     // QUERY_REMOVE succeeded, REMOVE or CANCEL_REMOVE to follow
    SurpriseRemoved,  // SURPRISE_REMOVAL sent, REMOVE once the last handle is closed
    Removed,          // REMOVE sent: the driver stack is gone
    Refused,          // never entered the tree (a duplicate or invalid instance path)
};

std::string_view describe(PnpDeviceState state);

// One device as the manager knows it, for tests and the simulator command.
struct PnpDeviceInfo {
    PDEVICE_OBJECT pdo = nullptr;
    std::u16string instancePath;    // empty for a refused device
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::u16string description;
    std::u16string service;         // empty when no driver is installed
    std::u16string driverKey;       // "{class guid}\NNNN"
    PnpDeviceState state = PnpDeviceState::Enumerated;
    ULONG problem = 0;
    NTSTATUS problemStatus = STATUS_SUCCESS;  // the status behind the problem, when one
    bool present = true;            // still reported by its parent
    bool hidden = false;            // NoDisplayInUI or PNP_DEVICE_DONT_DISPLAY_IN_UI
    std::u16string parentInstancePath;
};

// One installed driver package.
struct InstalledInfPackage {
    std::string publishedName;           // "oem0.inf"
    std::filesystem::path originalPath;  // where it was installed from
    std::filesystem::path installedPath; // under the system root, or empty
    inf::InfFile file;
};

// The outcome of a removal, stop or disable request.
enum class PnpRequestOutcome {
    Pending,    // still queued or running
    Done,
    Vetoed,     // a QUERY_REMOVE or QUERY_STOP failed; the cancel was sent
    NotFound,   // no such device, or not in a state the request applies to
};

class PnpManager {
public:
    explicit PnpManager(Machine &machine);
    ~PnpManager();
    PnpManager(const PnpManager &) = delete;
    PnpManager &operator=(const PnpManager &) = delete;

    static PnpManager &current();

    // --- Configuration ------------------------------------------------------
    // The machine's file-system root: INF packages go to <root>/Windows/INF,
    // driver files to <root>/Windows/System32/drivers. None: kept in memory.
    void setSystemRoot(std::filesystem::path root);
    // Where driver images (<service>.so) are found; by default the build's
    // drivers folder next to the platform library's folder.
    void setDriversDirectory(std::filesystem::path directory);
    const std::filesystem::path &driversDirectory() const;
    void setTarget(inf::InfTarget target);
    // Locale of the device texts asked for (IRP_MN_QUERY_DEVICE_TEXT).
    void setLocale(ULONG localeId);
    // Counts the open handles of a device object; by default none are.
    void setOpenHandleCounter(std::function<size_t(PDEVICE_OBJECT)> counter);
    // Whether a gone device gets its REMOVE while surprise-removed children
    // of it still wait for their last handle to close, as Windows may send
    // it (off by default: children first). Such a child is an orphan: it
    // keeps its stack until its own REMOVE, and the driver that made its
    // device object is unloaded once that object goes.
    void setOrphanedChildren(bool orphaned);
    // Called with the service and the driver key's absolute path of every
    // device that has a driver, after its installation and before its
    // AddDevice: a machine's preset driver-key values (the simulator
    // command's --bus-setting) go there.
    void setDriverKeyPreset(std::function<void(const std::u16string &service, const std::u16string &driverKey)> preset);

    // --- Driver packages ----------------------------------------------------
    // Installs an INF package as the system does: published as oemN.inf,
    // its driver files copied. Fails on a malformed INF, one that is not of
    // the Windows NT style, or one without models.
    NTSTATUS installInf(const std::filesystem::path &path, std::string *publishedName = nullptr,
                        inf::InfError *error = nullptr);
    // Installs every *.inf of a folder, in name order; the first failure is returned.
    NTSTATUS installInfFolder(const std::filesystem::path &folder);
    const std::vector<std::unique_ptr<InstalledInfPackage>> &installedInfs() const;
    // Removes a published package (oemN.inf, with its .pnf) as
    // SetupUninstallOEMInf does. STATUS_DEVICE_BUSY while a driver key still
    // names it, unless forced; STATUS_OBJECT_NAME_NOT_FOUND for another name.
    NTSTATUS uninstallInf(std::string_view publishedName, bool force = false);
    // The INF folder and the drivers folder of the machine's file system.
    static constexpr const char *kInfFolder = "C:\\Windows\\INF";
    static constexpr const char *kDriversFolder = "C:\\Windows\\System32\\drivers";

    // --- Devices ------------------------------------------------------------
    // A bus-less device object reported by platform code (a root device,
    // such as what a host controller connects: see usb/pnp_attachment.h).
    void reportRootDevice(PDEVICE_OBJECT pdo);
    // A root device is gone (unplugged).
    void reportRootDeviceGone(PDEVICE_OBJECT pdo);
    // Called after handles were closed so that a pending REMOVE can go out.
    void handlesChanged();

    // Requests; each is carried out on the manager's thread.
    // Query remove, then remove; or cancel when vetoed. Children first.
    void requestRemoval(std::u16string_view instancePath);
    // The same, and the device stays disabled (ConfigFlags) until enabled.
    void requestDisable(std::u16string_view instancePath);
    void requestEnable(std::u16string_view instancePath);
    // Query stop, stop, start again; or cancel when vetoed.
    void requestStopAndRestart(std::u16string_view instancePath);
    // Uninstalls a device as SetupAPI's DIF_REMOVE does: a present device's
    // stack is query-removed and removed (a veto leaves it as it is, the
    // outcome Vetoed), then its node, its children's, and their Enum and
    // driver keys are deleted. Works on devices that are not present too.
    void requestUninstall(std::u16string_view instancePath);
    // Queues a relations query, as IoInvalidateDeviceRelations does.
    void invalidateRelations(PDEVICE_OBJECT pdo);
    // Queues a device-state query, as IoInvalidateDeviceState does.
    void invalidateState(PDEVICE_OBJECT pdo);

    // A system power transition, carried out on the manager's thread as
    // Windows' power manager does it: QUERY_POWER then SET_POWER to every
    // device stack, children before parents; a veto sends S0 to the stacks
    // already queried (outcome Vetoed). For sleep and hibernate, whileAsleep
    // runs in the low state (it may unplug a device or signal a wake) and
    // the resume sends S0 parents first, without waiting for one stack
    // before the next. Shutdown does not resume.
    struct SystemPowerRequest {
        SYSTEM_POWER_STATE state = PowerSystemSleeping3;  // S1..S4, or PowerSystemShutdown
        POWER_ACTION action = PowerActionSleep;           // the ShutdownType the IRPs carry
        std::function<void()> whileAsleep;
    };
    void requestSystemPower(SystemPowerRequest request);
    // Whether the system is in a sleep state now (between SET_POWER Sx and S0).
    bool asleep() const;

    // The outcome of the newest request made with the routines above.
    PnpRequestOutcome lastRequestOutcome() const;

    // --- Observation --------------------------------------------------------
    // True when no work is queued or running on the manager's thread.
    bool idle() const;
    // Runs the machine (virtual time) until the manager is idle.
    bool waitUntilIdle(Duration timeout = std::chrono::minutes(10));

    std::vector<PnpDeviceInfo> devices() const;
    std::optional<PnpDeviceInfo> device(std::u16string_view instancePath) const;
    std::optional<PnpDeviceInfo> deviceByPdo(PDEVICE_OBJECT pdo) const;
    // Services whose image is loaded now.
    std::vector<std::u16string> loadedDrivers() const;
    // What the manager reported: refused devices, failed loads, problems.
    const std::vector<std::string> &reports() const;
    // Every Plug and Play request sent, as "<instance path> <minor name>".
    const std::vector<std::string> &requestLog() const;
    void clearRequestLog();

    // The device tree as text: for each device its instance path, hardware
    // IDs, service, state and problem code, children indented under parents.
    std::string describeDeviceTree() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace tq58::sim
