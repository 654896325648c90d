// Removal, surprise removal, disable and enable, stop and restart: the
// requests go to children before their parents, and a vetoed query is
// cancelled on every stack that saw it.
#include <algorithm>
#include <cstring>

#include "kernel/pnp_internal.h"

namespace tq58::sim {

namespace {

constexpr ULONG kRegDword = 4;

bool hasRunningStack(const PnpDevice &device)
{
    return device.stackBuilt && (device.info.state == PnpDeviceState::Started ||
                                 device.info.state == PnpDeviceState::Stopped);
}

}  // namespace

bool PnpManager::State::handlesOpen(PnpDevice &device) const
{
    if (!openHandleCounter || device.info.pdo == nullptr) return false;
    for (PDEVICE_OBJECT object = device.info.pdo; object != nullptr; object = object->AttachedDevice) {
        if (openHandleCounter(object) != 0) return true;
    }
    return false;
}

bool PnpManager::State::queryRemoveTree(PnpDevice &device, std::vector<PnpDevice *> &queried)
{
    for (PnpDevice *child : std::vector<PnpDevice *>(device.children)) {
        if (!queryRemoveTree(*child, queried)) return false;
    }
    if (!hasRunningStack(device)) return true;
    IrpResult result = sendPnpIrp(device, IRP_MN_QUERY_REMOVE_DEVICE);
    // Even a stack that refused has seen the query and gets the cancel.
    queried.push_back(&device);
    if (!NT_SUCCESS(result.status)) {
        report(narrow(device.info.instancePath) + ": removal vetoed");
        return false;
    }
    device.info.state = PnpDeviceState::QueryRemoved;
    return true;
}

void PnpManager::State::cancelRemove(const std::vector<PnpDevice *> &queried)
{
    // Parents first: the reverse of the query order.
    for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
        PnpDevice &device = **it;
        sendPnpIrp(device, IRP_MN_CANCEL_REMOVE_DEVICE);
        device.info.state = PnpDeviceState::Started;
    }
}

// Sends REMOVE to one device whose children are gone, and lets go of the
// driver when this was its last device.
void PnpManager::State::removeStack(PnpDevice &device, bool deviceGone)
{
    // A device that is gone gets its REMOVE even when its stack was removed
    // before, so that its bus can delete it.
    if (deviceGone || device.info.state != PnpDeviceState::Removed) sendPnpIrp(device, IRP_MN_REMOVE_DEVICE);
    if (device.info.state != PnpDeviceState::Refused) device.info.state = PnpDeviceState::Removed;
    // The bus driver deletes the children of a removed bus device: their
    // records go now, except an orphan's, which stays until its own REMOVE.
    for (PnpDevice *child : std::vector<PnpDevice *>(device.children)) {
        if (orphanedChildren && !child->info.present && child->stackBuilt && waitsForHandles(*child)) {
            device.children.erase(std::remove(device.children.begin(), device.children.end(), child),
                                  device.children.end());
            child->parent = nullptr;
            continue;
        }
        forget(*child);
    }
    LoadedDriver *driver = device.driver;
    device.driver = nullptr;
    device.stackBuilt = false;
    unloadIfUnused(driver);
}

void PnpManager::State::removeTree(PnpDevice &device)
{
    for (PnpDevice *child : std::vector<PnpDevice *>(device.children)) removeTree(*child);
    removeStack(device);
}

void PnpManager::State::surpriseRemoveTree(PnpDevice &device)
{
    device.info.present = false;
    for (PnpDevice *child : std::vector<PnpDevice *>(device.children)) surpriseRemoveTree(*child);
    if (device.stackBuilt && device.info.state != PnpDeviceState::SurpriseRemoved &&
        device.info.state != PnpDeviceState::Removed) {
        sendPnpIrp(device, IRP_MN_SURPRISE_REMOVAL);
        device.info.state = PnpDeviceState::SurpriseRemoved;
    }
    if (device.node != nullptr) device.node->problemCode = kCmProbDeviceNotThere;
}

// Devices that are gone get their REMOVE once no handle is open on their
// stack and their children have had theirs.
bool PnpManager::State::waitsForHandles(PnpDevice &device) const
{
    if (handlesOpen(device)) return true;
    for (PnpDevice *child : device.children) {
        if (waitsForHandles(*child)) return true;
    }
    return false;
}

LoadedDriver *PnpManager::State::driverOwning(PDEVICE_OBJECT object) const
{
    for (const auto &driver : drivers) {
        if (object != nullptr && driver->object == object->DriverObject) return driver.get();
    }
    return nullptr;
}

// Devices that are gone get their REMOVE once no handle is open on their
// stack and their children have had theirs; with orphaned children, once
// the only children left are gone ones that wait for their handles.
void PnpManager::State::finishSurpriseRemovals()
{
    bool progress = true;
    while (progress) {
        progress = false;
        for (const auto &entry : devices) {
            PnpDevice &device = *entry;
            if (device.info.present || handlesOpen(device)) continue;
            bool childrenWait = !device.children.empty();
            for (PnpDevice *child : device.children) {
                childrenWait = childrenWait && orphanedChildren && !child->info.present && child->stackBuilt &&
                               waitsForHandles(*child);
            }
            if (!device.children.empty() && !childrenWait) continue;
            // The bus driver that made the device object may have nothing
            // else left once it goes (an orphan outliving its bus device).
            LoadedDriver *owner = device.parent == nullptr ? driverOwning(device.info.pdo) : nullptr;
            removeStack(device, true);
            forget(device);
            unloadIfUnused(owner);
            progress = true;
            break;  // the list changed
        }
    }
}

// Query-removes the tree and removes it; a veto cancels the query on every
// stack that saw it and makes the request's outcome Vetoed.
bool PnpManager::State::queryAndRemoveTree(PnpDevice &device)
{
    std::vector<PnpDevice *> queried;
    if (!queryRemoveTree(device, queried)) {
        cancelRemove(queried);
        lastOutcome = PnpRequestOutcome::Vetoed;
        return false;
    }
    removeTree(device);
    return true;
}

void PnpManager::State::requestRemove(std::u16string path, bool disable)
{
    PnpDevice *device = findByInstancePath(path);
    if (device == nullptr || !device->info.present || device->info.state == PnpDeviceState::SurpriseRemoved ||
        device->info.state == PnpDeviceState::QueryRemoved || device->info.state == PnpDeviceState::Refused) {
        lastOutcome = PnpRequestOutcome::NotFound;
        return;
    }
    if (device->info.state != PnpDeviceState::Removed && !queryAndRemoveTree(*device)) return;
    if (disable) {
        const std::u16string key = enumKeyPath(*device);
        RegistryValue value;
        ULONG flags = 0;
        if (NT_SUCCESS(registry->readValue(key, u"ConfigFlags", value)) && value.type == kRegDword &&
            value.data.size() >= 4)
            std::memcpy(&flags, value.data.data(), 4);
        registry->writeDword(key, u"ConfigFlags", flags | kConfigFlagDisabled);
        device->disabled = true;
        setProblem(*device, kCmProbDisabled);
    }
    lastOutcome = PnpRequestOutcome::Done;
}

void PnpManager::State::requestEnable(std::u16string path)
{
    PnpDevice *device = findByInstancePath(path);
    if (device == nullptr || !device->info.present || device->info.state != PnpDeviceState::Removed) {
        if (device == nullptr || !device->disabled) {
            lastOutcome = PnpRequestOutcome::NotFound;
            return;
        }
    }
    const std::u16string key = enumKeyPath(*device);
    RegistryValue value;
    ULONG flags = 0;
    if (NT_SUCCESS(registry->readValue(key, u"ConfigFlags", value)) && value.type == kRegDword &&
        value.data.size() >= 4)
        std::memcpy(&flags, value.data.data(), 4);
    registry->writeDword(key, u"ConfigFlags", flags & ~kConfigFlagDisabled);
    device->disabled = false;
    device->info.state = PnpDeviceState::Enumerated;
    setProblem(*device, 0);
    install(*device);
    if (device->info.problem == 0) startDevice(*device);
    lastOutcome = PnpRequestOutcome::Done;
}

void PnpManager::State::requestStopRestart(std::u16string path)
{
    PnpDevice *device = findByInstancePath(path);
    if (device == nullptr || device->info.state != PnpDeviceState::Started || !device->stackBuilt) {
        lastOutcome = PnpRequestOutcome::NotFound;
        return;
    }
    IrpResult query = sendPnpIrp(*device, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(query.status)) {
        report(narrow(device->info.instancePath) + ": stop vetoed");
        sendPnpIrp(*device, IRP_MN_CANCEL_STOP_DEVICE);
        lastOutcome = PnpRequestOutcome::Vetoed;
        return;
    }
    device->info.state = PnpDeviceState::QueryStopped;
    sendPnpIrp(*device, IRP_MN_STOP_DEVICE);
    device->info.state = PnpDeviceState::Stopped;
    IrpResult start = sendPnpIrp(*device, IRP_MN_START_DEVICE, [](IO_STACK_LOCATION &stack) {
        stack.Parameters.StartDevice.AllocatedResources = nullptr;
        stack.Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    if (!NT_SUCCESS(start.status)) {
        setProblem(*device, kCmProbFailedStart, start.status);
        removeTree(*device);
        lastOutcome = PnpRequestOutcome::Done;
        return;
    }
    device->info.state = PnpDeviceState::Started;
    afterStart(*device);
    lastOutcome = PnpRequestOutcome::Done;
}

}  // namespace tq58::sim

namespace tq58::sim {

void PnpManager::State::deleteDeviceKeys(const DeviceNode &node)
{
    for (const DeviceNode *child : node.children) deleteDeviceKeys(*child);
    RegistryKeyPtr key;
    const std::u16string enumKey = controlSetPath(u"Enum\\" + node.instancePath);
    if (NT_SUCCESS(registry->openKey(nullptr, enumKey, key))) registry->deleteKeyTree(key);
    // The device ID key goes with its last instance.
    std::size_t slash = enumKey.rfind(u'\\');
    if (NT_SUCCESS(registry->openKey(nullptr, enumKey.substr(0, slash), key)) && key->subkeyCount() == 0 &&
        key->valueCount() == 0)
        registry->deleteKey(key);
    if (!node.driverKeyName.empty() &&
        NT_SUCCESS(registry->openKey(nullptr, controlSetPath(u"Control\\Class\\" + node.driverKeyName), key)))
        registry->deleteKeyTree(key);
}

void PnpManager::State::requestUninstall(std::u16string path)
{
    DeviceNode *node = tree->findByInstancePath(path);
    if (node == nullptr) {
        lastOutcome = PnpRequestOutcome::NotFound;
        return;
    }
    PnpDevice *device = findByInstancePath(path);
    if (device != nullptr && device->info.state == PnpDeviceState::SurpriseRemoved) {
        // Its REMOVE waits for the last handle; Windows finishes at restart.
        lastOutcome = PnpRequestOutcome::Vetoed;
        return;
    }
    if (device != nullptr && device->info.state != PnpDeviceState::Removed &&
        device->info.state != PnpDeviceState::Refused && !queryAndRemoveTree(*device))
        return;
    deleteDeviceKeys(*node);
    if (device != nullptr) forget(*device);
    tree->removeNode(node);
    lastOutcome = PnpRequestOutcome::Done;
}

}  // namespace tq58::sim
