/*
 * Takes requests from callers, turns each into a closure on a queue, and runs the closures one
 * after another on a single logical thread, so device state changes in queue order. Request
 * routines mark the shared outcome as pending before they queue; the caller then runs the machine
 * until the manager is idle and reads the outcome. Closures carry a PDO or a copied path and look
 * the device up again when they run, since earlier work may have removed it. Installing and
 * uninstalling packages bypasses the queue and happens inside the call. The observation routines
 * read the same state directly, and the device queries return copies.
 */
#include "kernel/pnp_manager.h"

#include <algorithm>
#include <sstream>

#include "kernel/io_objects.h"
#include "kernel/pnp_internal.h"
#include "kernel/power_log.h"
#include "kernel/wide_text.h"

namespace tq58::sim {

// The prefix already ends in a backslash, so relative must not begin with one: u"Enum" gives
// \Registry\Machine\SYSTEM\CurrentControlSet\Enum.
std::u16string controlSetPath(std::u16string_view relative)
{
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\";
    path.append(relative);
    return path;
}

std::string narrow(std::u16string_view text) { return wide::toUtf8(text); }
std::u16string widen(std::string_view text) { return wide::fromUtf8(text); }

// Gives the name that sendPnpIrp writes to the request log. A minor code without a case is logged
// as plain "PNP", so add one here when a new request is sent.
const char *pnpMinorName(UCHAR minor)
{
    switch (minor) {
    case IRP_MN_START_DEVICE: return "START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE: return "QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE: return "REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE: return "CANCEL_REMOVE_DEVICE";
    case IRP_MN_STOP_DEVICE: return "STOP_DEVICE";
    case IRP_MN_QUERY_STOP_DEVICE: return "QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE: return "CANCEL_STOP_DEVICE";
    case IRP_MN_QUERY_DEVICE_RELATIONS: return "QUERY_DEVICE_RELATIONS";
    case IRP_MN_QUERY_CAPABILITIES: return "QUERY_CAPABILITIES";
    case IRP_MN_QUERY_DEVICE_TEXT: return "QUERY_DEVICE_TEXT";
    case IRP_MN_QUERY_ID: return "QUERY_ID";
    case IRP_MN_QUERY_PNP_DEVICE_STATE: return "QUERY_PNP_DEVICE_STATE";
    case IRP_MN_SURPRISE_REMOVAL: return "SURPRISE_REMOVAL";
    default: return "PNP";
    }
}

// The constants are written in hexadecimal but shown in decimal: kCmProbFailedStart is 0x0A and
// prints as 10. A code without a case prints as its bare number.
std::string problemName(ULONG problem)
{
    switch (problem) {
    case 0: return "none";
    case kCmProbFailedStart: return "10 (CM_PROB_FAILED_START)";
    case kCmProbDisabled: return "22 (CM_PROB_DISABLED)";
    case kCmProbDeviceNotThere: return "24 (CM_PROB_DEVICE_NOT_THERE)";
    case kCmProbFailedInstall: return "28 (CM_PROB_FAILED_INSTALL)";
    case kCmProbFailedAdd: return "31 (CM_PROB_FAILED_ADD)";
    case kCmProbFailedDriverEntry: return "37 (CM_PROB_FAILED_DRIVER_ENTRY)";
    case kCmProbDriverFailedLoad: return "39 (CM_PROB_DRIVER_FAILED_LOAD)";
    case kCmProbDriverServiceKeyInvalid: return "40 (CM_PROB_DRIVER_SERVICE_KEY_INVALID)";
    case kCmProbDuplicateDevice: return "42 (CM_PROB_DUPLICATE_DEVICE)";
    case kCmProbFailedPostStart: return "43 (CM_PROB_FAILED_POST_START)";
    default: return std::to_string(problem);
    }
}

// The switch has no default, so a compiler can warn when a new state lacks a text; the return
// after it catches values outside the enumeration.
std::string_view describe(PnpDeviceState state)
{
    switch (state) {
    case PnpDeviceState::Enumerated: return "not started";
    case PnpDeviceState::Started: return "started";
    case PnpDeviceState::QueryStopped: return "stop pending";
    case PnpDeviceState::Stopped: return "stopped";
    case PnpDeviceState::QueryRemoved: return "remove pending";
    case PnpDeviceState::SurpriseRemoved: return "surprise removed";
    case PnpDeviceState::Removed: return "removed";
    case PnpDeviceState::Refused: return "refused";
    }
    return "unknown";
}

// --- The manager's thread ----------------------------------------------------

void PnpManager::State::post(std::function<void()> work)
{
    queue.push_back(std::move(work));
    // Only a sleeping manager thread needs waking. Work posted from the thread itself is picked up
    // when the current item ends, and during construction thread may still be null. Clearing
    // threadWaiting here keeps a second post from waking the thread again before it has run.
    if (thread != nullptr && threadWaiting && machine.scheduler().currentThread() != thread) {
        threadWaiting = false;
        machine.scheduler().wake(*thread);
    }
}

void PnpManager::State::threadBody()
{
    for (;;) {
        // The queue is checked again after each wake-up, so waking without work just blocks again.
        while (queue.empty()) {
            threadWaiting = true;
            machine.scheduler().blockCurrent("Plug and Play manager waiting for work");
            threadWaiting = false;
        }
        // The item leaves the queue before it runs, so it can post more work freely. While it
        // runs, busy is what keeps idle() from returning true on an empty queue.
        std::function<void()> work = std::move(queue.front());
        queue.pop_front();
        busy = true;
        work();
        busy = false;
    }
}

void PnpManager::State::report(std::string text)
{
    reports.push_back(std::move(text));
}

// The result points into devices and is valid until forget erases that entry, so do not keep it
// across queued work.
PnpDevice *PnpManager::State::findByPdo(PDEVICE_OBJECT pdo) const
{
    for (const auto &device : devices)
        if (device->info.pdo == pdo) return device.get();
    return nullptr;
}

PnpDevice *PnpManager::State::findByInstancePath(std::u16string_view path) const
{
    // Refused devices have an empty path and are skipped, so an empty argument finds nothing
    // instead of the first refused device.
    for (const auto &device : devices)
        if (!device->info.instancePath.empty() && wide::equalIgnoringCase(device->info.instancePath, path))
            return device.get();
    return nullptr;
}

// Drops a device that is gone for good: its node stays as a record without
// its PDO, and the reference taken when it was reported is given back.
void PnpManager::State::forget(PnpDevice &device)
{
    // Children go first. The loop walks a copy because each call erases the child from
    // device.children.
    for (PnpDevice *child : std::vector<PnpDevice *>(device.children)) forget(*child);
    if (device.parent != nullptr) {
        auto &siblings = device.parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), &device), siblings.end());
    }
    if (device.node != nullptr) tree->detachPdo(device.info.pdo);
    // Saved now because the erase below destroys device, after which the reference must not be
    // used.
    PDEVICE_OBJECT pdo = device.info.pdo;
    devices.erase(std::remove_if(devices.begin(), devices.end(), [&](const auto &p) { return p.get() == &device; }),
                  devices.end());
    // Released last, once neither the tree nor the device list names the object.
    if (pdo != nullptr) ObDereferenceObject(pdo);
}

// --- The component -----------------------------------------------------------

PnpManager::PnpManager(Machine &machine) : s_(std::make_unique<State>(machine))
{
    // Created first, these outlive the manager.
    s_->registry = &machine.component<RegistryStore>();
    s_->tree = &machine.component<DeviceTree>();
    s_->io = &machine.component<IoObjects>();
    // A device object's ReferenceCount counts the file objects open on it,
    // which is what keeps a surprise-removed stack from its REMOVE.
    s_->openHandleCounter = [](PDEVICE_OBJECT device) { return size_t(device->ReferenceCount); };
    // The closures hold the State pointer, whose heap address stays the same for the manager's
    // lifetime. The thread starts after the components are set, as its work depends on them.
    State *state = s_.get();
    s_->thread = &machine.spawnThread("pnp manager", [state] { state->threadBody(); });
    machine.component<PowerLog>().setNamer([state](PDEVICE_OBJECT device) {
        // A driver's own device object is named by the PDO at its stack's bottom.
        PDEVICE_OBJECT pdo = device;
        // Steps down from a filter or function device object until a known PDO turns up. If the
        // stack ends first, pdo is null and the name falls back to "device".
        while (pdo != nullptr && state->findByPdo(pdo) == nullptr)
            pdo = state->io->attachedTo(pdo);
        PnpDevice *found = pdo != nullptr ? state->findByPdo(pdo) : nullptr;
        return found != nullptr ? found->logName : std::string("device");
    });
}

PnpManager::~PnpManager() { s_->unloadAll(); }

PnpManager &PnpManager::current() { return Machine::current().component<PnpManager>(); }

void PnpManager::setSystemRoot(std::filesystem::path root) { s_->systemRoot = std::move(root); }
void PnpManager::setDriversDirectory(std::filesystem::path directory) { s_->driversDirectory = std::move(directory); }
const std::filesystem::path &PnpManager::driversDirectory() const { return s_->driversDirectory; }
void PnpManager::setTarget(inf::InfTarget target) { s_->target = std::move(target); }
void PnpManager::setLocale(ULONG localeId) { s_->localeId = localeId; }
void PnpManager::setOpenHandleCounter(std::function<size_t(PDEVICE_OBJECT)> counter)
{
    s_->openHandleCounter = std::move(counter);
}

void PnpManager::setOrphanedChildren(bool orphaned)
{
    s_->orphanedChildren = orphaned;
}

void PnpManager::setDriverKeyPreset(
    std::function<void(const std::u16string &service, const std::u16string &driverKey)> preset)
{
    s_->driverKeyPreset = std::move(preset);
}

NTSTATUS PnpManager::installInf(const std::filesystem::path &path, std::string *publishedName, inf::InfError *error)
{
    return s_->installInf(path, publishedName, error);
}

// Tries every file even after a failure and returns the first failure: if b.inf and c.inf both
// fail, the status of b.inf is returned.
NTSTATUS PnpManager::installInfFolder(const std::filesystem::path &folder)
{
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // With the error code argument a folder that cannot be opened does not throw: the loop is
    // empty and ec is tested below.
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file() && inf::equalsNoCase(entry.path().extension().string(), ".inf"))
            files.push_back(entry.path());
    }
    if (ec) return STATUS_OBJECT_NAME_NOT_FOUND;
    // A directory listing has no fixed order; sorting makes the order of installation, and with it
    // which failure comes first, repeatable.
    std::sort(files.begin(), files.end());
    NTSTATUS first = STATUS_SUCCESS;
    for (const auto &file : files) {
        NTSTATUS status = s_->installInf(file, nullptr, nullptr);
        if (!NT_SUCCESS(status) && NT_SUCCESS(first)) first = status;
    }
    return first;
}

const std::vector<std::unique_ptr<InstalledInfPackage>> &PnpManager::installedInfs() const { return s_->infs; }

// The reference is taken at the call and not in the queued work, so the object cannot go away
// while the work waits.
void PnpManager::reportRootDevice(PDEVICE_OBJECT pdo)
{
    // The reference held while the device is known.
    ObReferenceObject(pdo);
    State *s = s_.get();
    s->post([s, pdo] {
        // A PDO that is already known holds its reference from the first report, so the one taken
        // for this report is given back.
        if (s->findByPdo(pdo) != nullptr) {
            ObDereferenceObject(pdo);
            return;
        }
        PnpDevice &device = s->addDevice(pdo, nullptr);
        s->enumerate(device);
    });
}

// A PDO the manager does not know, or has already forgotten, is ignored. The surprise removal goes
// through the whole tree before any pending REMOVE is considered.
void PnpManager::reportRootDeviceGone(PDEVICE_OBJECT pdo)
{
    State *s = s_.get();
    s->post([s, pdo] {
        if (PnpDevice *device = s->findByPdo(pdo)) {
            s->surpriseRemoveTree(*device);
            s->finishSurpriseRemovals();
        }
    });
}

void PnpManager::handlesChanged()
{
    State *s = s_.get();
    s->post([s] { s->finishSurpriseRemovals(); });
}

void PnpManager::requestUninstall(std::u16string_view instancePath)
{
    // Set before queuing, so a caller cannot mistake the previous request's outcome for this
    // one's. All requests share this one value; wait for idle between two of them when both
    // outcomes matter.
    s_->lastOutcome = PnpRequestOutcome::Pending;
    State *s = s_.get();
    // The path is copied into the closure because the caller's view may be gone by the time the
    // work runs.
    s->post([s, path = std::u16string(instancePath)] { s->requestUninstall(path); });
}

NTSTATUS PnpManager::uninstallInf(std::string_view publishedName, bool force)
{
    return s_->uninstallInf(publishedName, force);
}

void PnpManager::requestRemoval(std::u16string_view instancePath)
{
    s_->lastOutcome = PnpRequestOutcome::Pending;
    State *s = s_.get();
    // The flag tells a plain removal from a disable; requestDisable takes the same route with
    // true.
    s->post([s, path = std::u16string(instancePath)] { s->requestRemove(path, false); });
}

void PnpManager::requestDisable(std::u16string_view instancePath)
{
    s_->lastOutcome = PnpRequestOutcome::Pending;
    State *s = s_.get();
    s->post([s, path = std::u16string(instancePath)] { s->requestRemove(path, true); });
}

void PnpManager::requestEnable(std::u16string_view instancePath)
{
    s_->lastOutcome = PnpRequestOutcome::Pending;
    State *s = s_.get();
    s->post([s, path = std::u16string(instancePath)] { s->requestEnable(path); });
}

void PnpManager::requestSystemPower(SystemPowerRequest request)
{
    s_->lastOutcome = PnpRequestOutcome::Pending;
    State *s = s_.get();
    // The request moves into the closure, so its whileAsleep callback lives until the transition
    // has run.
    s->post([s, request = std::move(request)] { s->systemPower(request); });
}

bool PnpManager::asleep() const { return s_->asleep; }

void PnpManager::requestStopAndRestart(std::u16string_view instancePath)
{
    s_->lastOutcome = PnpRequestOutcome::Pending;
    State *s = s_.get();
    s->post([s, path = std::u16string(instancePath)] { s->requestStopRestart(path); });
}

// Merges repeated calls: while a query for this device is queued, further calls return at once, so
// three calls in a row cause one query. A PDO not known yet is queued all the same, since work
// ahead of it may add the device.
void PnpManager::invalidateRelations(PDEVICE_OBJECT pdo)
{
    State *s = s_.get();
    if (PnpDevice *device = s->findByPdo(pdo)) {
        if (device->relationsQueued) return;
        device->relationsQueued = true;
    }
    s->post([s, pdo] {
        PnpDevice *device = s->findByPdo(pdo);
        if (device == nullptr) return;
        // Cleared before the query goes out, so a change reported while it runs queues another
        // one. It is also cleared for a device that is not started, whose query is dropped;
        // otherwise later calls would be ignored.
        device->relationsQueued = false;
        if (device->info.state == PnpDeviceState::Started) s->processRelations(*device);
    });
}

// Unlike invalidateRelations this does not merge calls: each one queues its own query, and the
// device's state is checked when the work runs.
void PnpManager::invalidateState(PDEVICE_OBJECT pdo)
{
    State *s = s_.get();
    s->post([s, pdo] {
        PnpDevice *device = s->findByPdo(pdo);
        if (device != nullptr && device->info.state == PnpDeviceState::Started) s->queryState(*device);
    });
}

PnpRequestOutcome PnpManager::lastRequestOutcome() const { return s_->lastOutcome; }

bool PnpManager::idle() const { return s_->queue.empty() && !s_->busy; }

// Work that a running item posts extends the wait, because idle() needs the queue empty as well as
// nothing running.
bool PnpManager::waitUntilIdle(Duration timeout)
{
    return s_->machine.runUntil([this] { return idle(); }, timeout);
}

// The copies stay usable after the manager forgets a device, but their pdo holds no reference of
// its own.
std::vector<PnpDeviceInfo> PnpManager::devices() const
{
    std::vector<PnpDeviceInfo> out;
    for (const auto &device : s_->devices) out.push_back(device->info);
    return out;
}

std::optional<PnpDeviceInfo> PnpManager::device(std::u16string_view instancePath) const
{
    if (PnpDevice *device = s_->findByInstancePath(instancePath)) return device->info;
    return std::nullopt;
}

std::optional<PnpDeviceInfo> PnpManager::deviceByPdo(PDEVICE_OBJECT pdo) const
{
    if (PnpDevice *device = s_->findByPdo(pdo)) return device->info;
    return std::nullopt;
}

std::vector<std::u16string> PnpManager::loadedDrivers() const
{
    std::vector<std::u16string> out;
    for (const auto &driver : s_->drivers) out.push_back(driver->service);
    return out;
}

// This and requestLog return the live vectors, which grow as the manager runs; copy them to
// compare before and after.
const std::vector<std::string> &PnpManager::reports() const { return s_->reports; }
const std::vector<std::string> &PnpManager::requestLog() const { return s_->requestLog; }
void PnpManager::clearRequestLog() { s_->requestLog.clear(); }

namespace {

// Writes one device and then its children, each level two spaces deeper: a child at depth 1 has
// its path at column 2 and its details at column 4.
void describeDevice(const PnpDevice &device, const PnpManager::State &state, int depth, std::ostringstream &out)
{
    std::string indent(static_cast<size_t>(depth) * 2, ' ');
    const PnpDeviceInfo &info = device.info;
    // An empty instance path marks a refused device, which is shown by the device and instance IDs
    // it reported.
    out << indent << (info.instancePath.empty() ? "(refused) " + narrow(info.deviceId) + "\\" + narrow(info.instanceId)
                                                : narrow(info.instancePath))
        << "\n";
    out << indent << "  hardware IDs:";
    if (info.hardwareIds.empty()) out << " none";
    for (size_t i = 0; i < info.hardwareIds.size(); ++i) out << (i ? ", " : " ") << narrow(info.hardwareIds[i]);
    out << "\n";
    out << indent << "  service: " << (info.service.empty() ? "none" : narrow(info.service));
    if (!info.service.empty()) {
        // Both conditions are needed: a device that has a driver but no built stack is shown as
        // not loaded.
        bool loaded = device.driver != nullptr && device.stackBuilt;
        out << (loaded ? " (driver loaded)" : " (driver not loaded)");
    }
    out << "\n";
    out << indent << "  state: " << describe(info.state) << (info.present ? "" : ", not present")
        << "; problem: " << problemName(info.problem);
    if (info.problem != 0 && info.problemStatus != STATUS_SUCCESS) {
        // The text needs 11 bytes: "0x", eight digits and the terminating zero.
        char status[16];
        snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(info.problemStatus));
        out << ", status " << status;
    }
    out << "\n";
    for (const PnpDevice *child : device.children) describeDevice(*child, state, depth + 1, out);
}

}  // namespace

std::string PnpManager::describeDeviceTree() const
{
    std::ostringstream out;
    for (const auto &device : s_->devices) {
        // Starts only at devices without a parent; the others are printed by the recursion, and
        // starting at them too would show them twice.
        if (device->parent == nullptr) describeDevice(*device, *s_, 0, out);
    }
    return out.str();
}

}  // namespace tq58::sim
