// A new device: its IDs, its instance path in the tree, its Enum key, the
// driver that the installed INF packages match to it, and its start; then
// its children, the same way.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/pnp_internal.h"
#include "kernel/wide_text.h"

namespace tq58::sim {

namespace {

// Takes a newly reported device from its first ID query to a running driver, then does the same
// for its children. processRelations records each new child with addDevice and passes it to
// enumerate, which builds the instance path, claims a tree node, writes the Enum key and calls
// install and startDevice. A successful start leads through afterStart back to processRelations,
// so the device tree is walked by recursion. The steps share the registry, the tree and the device
// list in PnpManager::State, and report failure through info.state or info.problem rather than a
// return value. The order matters: the Enum key path exists only once the node does, and a start
// needs the service that install chose.
constexpr size_t kMaxInstancePathChars = 200;  // MAX_DEVICE_ID_LEN
// Levels are counted with the topmost device as 1, so a device at level 32 can still run but any
// children it reports are turned away in processRelations.
constexpr unsigned kMaxTreeDepth = 32;
constexpr ULONG kRegSz = 1;
constexpr ULONG kRegExpandSz = 2;
constexpr ULONG kRegBinary = 3;
constexpr ULONG kRegDword = 4;

// Characters Windows allows in device and instance IDs: printable ASCII
// without ','; the instance ID may not hold '\' either.
bool validIdText(std::u16string_view text, bool allowBackslash)
{
    // An empty text is invalid here; enumerate tests for an empty instance ID before calling,
    // because there it means that one must be generated.
    if (text.empty()) return false;
    for (char16_t c : text) {
        if (c <= 0x20 || c > 0x7F || c == u',') return false;
        if (c == u'\\' && !allowBackslash) return false;
    }
    return true;
}

std::vector<std::string> toUtf8List(const std::vector<std::u16string> &list)
{
    std::vector<std::string> out;
    for (const auto &item : list) out.push_back(narrow(item));
    return out;
}

// The text is folded first, so two spellings of a parent path that differ only in case give the
// same hash and therefore the same generated instance IDs.
uint32_t hashText(std::u16string_view text)
{
    uint32_t hash = 2166136261u;
    for (char16_t c : wide::fold(text)) {
        hash ^= static_cast<uint32_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

// Reads a whole decimal or 0x-prefixed number; a sign, a space or trailing text makes it fail.
// Twenty characters are enough for the largest 64-bit decimal. On failure value holds what was
// read up to that point, or 0.
bool parseNumber(std::string_view text, uint64_t &value)
{
    value = 0;
    if (text.empty() || text.size() > 20) return false;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        // Tests before multiplying, so the sum can't wrap: in base 10 with value
        // 1844674407370955161, the digit 5 still fits and the digit 6 is refused.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return true;
}

// A backslash would turn one name into a path and put the data in a deeper key than intended, so
// names taken from an INF are tested before they become part of a key path.
bool validKeyName(std::string_view name)
{
    return !name.empty() && name.size() <= 255 && name.find('\\') == std::string_view::npos;
}

// Carries out the AddReg sections named by an install section's AddReg
// lines: HKR values under the given key. Other roots are not the device's
// and are left alone.
void applyAddReg(PnpManager::State &state, const inf::InfFile &file, const std::string &installSection,
                 const std::u16string &hkrPath)
{
    // A missing section is no error: an install section need not have a .HW companion, and install
    // calls this for both.
    const inf::InfSection *section = file.section(installSection);
    if (section == nullptr) return;
    for (const inf::InfLine &line : section->lines) {
        if (!inf::equalsNoCase(line.key, "AddReg")) continue;
        for (const std::string &addRegName : line.fields) {
            const inf::InfSection *addReg = file.section(addRegName);
            if (addReg == nullptr) continue;
            for (const inf::InfLine &entry : addReg->lines) {
                // Fields count from 1: root, subkey, value name, flags, then the data. Flags and
                // data may be absent, which gives an empty REG_SZ value.
                if (entry.fieldCount() < 3) continue;
                if (!inf::equalsNoCase(*entry.field(1), "HKR")) {
                    state.report("AddReg root " + std::string(*entry.field(1)) + " in " + addRegName + " not applied");
                    continue;
                }
                std::u16string keyPath = hkrPath;
                std::string subkey(*entry.field(2));
                // An empty subkey field means the HKR key itself, so no separator is added.
                if (!subkey.empty()) keyPath += u"\\" + widen(subkey);
                std::u16string valueName = widen(*entry.field(3));
                uint64_t flags = 0;
                // Absent or empty flags stay 0, the plain string type. Flags that are present but
                // unreadable skip the entry, since the type to write would be unknown.
                if (entry.fieldCount() >= 4 && !entry.field(4)->empty() && !parseNumber(*entry.field(4), flags)) {
                    state.report("AddReg flags " + std::string(*entry.field(4)) + " in " + addRegName + " not understood");
                    continue;
                }
                constexpr uint64_t kNoClobber = 0x2;
                // With this bit set, a value that is already there wins, whatever its type, so a
                // setting made earlier survives a new install.
                if ((flags & kNoClobber) != 0) {
                    RegistryValue existing;
                    if (NT_SUCCESS(state.registry->readValue(keyPath, valueName, existing))) continue;
                }
                // Keeps only the bits that select the type, so option bits such as no-clobber
                // don't disturb the comparisons below. For example, 0x00010003 becomes 0x00010001
                // and is written as a DWORD.
                uint64_t type = flags & 0xFFFF0001;
                std::string first = entry.fieldCount() >= 5 ? std::string(*entry.field(5)) : std::string();
                if (type == 0x00010001) {
                    uint64_t value = 0;
                    // Missing data arrives as an empty string, which parseNumber rejects, so such
                    // an entry writes nothing instead of a zero.
                    if (!parseNumber(first, value) || value > 0xFFFFFFFFu) continue;
                    state.registry->writeDword(keyPath, valueName, static_cast<ULONG>(value));
                } else if (type == 0x00000001) {
                    std::vector<uint8_t> bytes;
                    bool ok = true;
                    for (size_t i = 5; i <= entry.fieldCount() && ok; ++i) {
                        uint64_t byte = 0;
                        std::string text(*entry.field(i));
                        // Bytes are hexadecimal without a prefix, so one is added: 1F is read as
                        // 0x1F, which is 31. An empty field gives just 0x, too short to count as a
                        // prefix, and fails on the x. One bad byte drops the whole value, so no
                        // partial data is written.
                        ok = parseNumber("0x" + text, byte) && byte <= 0xFF;
                        bytes.push_back(static_cast<uint8_t>(byte));
                    }
                    if (!ok) continue;
                    state.registry->writeValue(keyPath, valueName, kRegBinary, bytes.data(), bytes.size());
                } else if (type == 0x00010000) {
                    std::vector<std::u16string> strings;
                    for (size_t i = 5; i <= entry.fieldCount(); ++i) strings.push_back(widen(*entry.field(i)));
                    state.registry->writeMultiString(keyPath, valueName, strings);
                } else if (type == 0x00020000) {
                    state.registry->writeString(keyPath, valueName, widen(first), kRegExpandSz);
                } else if (type == 0) {
                    state.registry->writeString(keyPath, valueName, widen(first), kRegSz);
                }
            }
        }
    }
}

// An absent value, another type and too little data all look the same to the caller, which can
// then fall back with value_or.
std::optional<ULONG> readDword(RegistryStore &registry, const std::u16string &key, std::u16string_view name)
{
    RegistryValue value;
    if (!NT_SUCCESS(registry.readValue(key, name, value)) || value.type != kRegDword || value.data.size() < 4)
        return std::nullopt;
    ULONG out;
    std::memcpy(&out, value.data.data(), 4);
    return out;
}

// Accepts both plain and expandable strings and returns the text without expanding it. Stored data
// may or may not end in NULs, so they are stripped and callers can compare and join the result
// directly.
std::optional<std::u16string> readString(RegistryStore &registry, const std::u16string &key, std::u16string_view name)
{
    RegistryValue value;
    if (!NT_SUCCESS(registry.readValue(key, name, value)) || (value.type != kRegSz && value.type != kRegExpandSz))
        return std::nullopt;
    // Dividing by 2 drops an odd last byte, so the copy never reads past the stored data.
    std::u16string text(value.data.size() / 2, u'\0');
    std::memcpy(text.data(), value.data.data(), text.size() * 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

// The COM port name database: one bit per COM number, COM1 as bit 0.
std::u16string allocateComPort(RegistryStore &registry)
{
    const std::u16string key = controlSetPath(u"Control\\COM Name Arbiter");
    RegistryValue value;
    // 32 bytes cover COM1 to COM256. A longer stored database is kept at its length and a shorter
    // one is padded with free bits, so the numbers already taken stay taken.
    std::vector<uint8_t> bits(32, 0);
    if (NT_SUCCESS(registry.readValue(key, u"ComDB", value)) && value.type == kRegBinary) {
        bits.assign(value.data.begin(), value.data.end());
        if (bits.size() < 32) bits.resize(32, 0);
    }
    // COM1 and COM2 belong to the machine's own serial ports.
    for (unsigned number = 3; number <= bits.size() * 8; ++number) {
        unsigned bit = number - 1;
        // COM3 is bit 2, so byte 0 with mask 0x04; COM9 is bit 8, so byte 1 with mask 0x01.
        if ((bits[bit / 8] & (1u << (bit % 8))) == 0) {
            bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
            // The claim is stored before the name is returned, so the next call finds this number
            // taken.
            registry.writeValue(key, u"ComDB", kRegBinary, bits.data(), bits.size());
            return u"COM" + widen(std::to_string(number));
        }
    }
    // With every number taken the name is empty, and install then writes neither PortName nor
    // FriendlyName.
    return {};
}

}  // namespace

// Needs info.instancePath, which enumerate fills in only after the device has its tree node;
// before that the result would name the Enum key itself.
std::u16string PnpManager::State::enumKeyPath(const PnpDevice &device) const
{
    return controlSetPath(u"Enum\\" + device.info.instancePath);
}

// Keeps the device record and its node in step. Problem 0 clears both and reports nothing. A
// device that has no instance path yet is reported by its device ID.
void PnpManager::State::setProblem(PnpDevice &device, ULONG problem, NTSTATUS status)
{
    device.info.problem = problem;
    device.info.problemStatus = status;
    if (device.node != nullptr) device.node->problemCode = problem;
    if (problem != 0) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
        report(narrow(device.info.instancePath.empty() ? device.info.deviceId : device.info.instancePath) +
               ": problem " + problemName(problem) + (status != STATUS_SUCCESS ? std::string(", status ") + text : ""));
    }
}

// The devices list owns the record, while the parent and children links are plain pointers. Each
// record is allocated on its own, so the returned reference stays valid when the list grows. The
// parent's instance path is copied, so the parent must already have been enumerated.
PnpDevice &PnpManager::State::addDevice(PDEVICE_OBJECT pdo, PnpDevice *parent)
{
    auto device = std::make_unique<PnpDevice>();
    device->info.pdo = pdo;
    device->parent = parent;
    if (parent != nullptr) {
        parent->children.push_back(device.get());
        device->info.parentInstancePath = parent->info.instancePath;
    }
    devices.push_back(std::move(device));
    return *devices.back();
}

// Each early return leaves a device with no running driver: Refused for a bad ID or path, or a
// problem code once it has a node. The record itself stays in the devices list either way.
void PnpManager::State::enumerate(PnpDevice &device)
{
    PnpDeviceInfo &info = device.info;
    std::optional<std::u16string> deviceId = queryId(device, BusQueryDeviceID);
    if (!deviceId || !validIdText(*deviceId, true)) {
        info.state = PnpDeviceState::Refused;
        report("a device with a missing or invalid device ID was refused");
        return;
    }
    info.deviceId = *deviceId;
    device.logName = narrow(info.deviceId);
    // Must come before the instance ID is settled, because the UniqueID bit read here decides
    // whether the parent's prefix is needed.
    queryCapabilities(device);
    std::u16string instanceId = queryId(device, BusQueryInstanceID).value_or(u"");
    if (!instanceId.empty() && !validIdText(instanceId, false)) {
        info.state = PnpDeviceState::Refused;
        report(narrow(info.deviceId) + ": invalid instance ID refused");
        return;
    }
    // An instance ID that is not unique on its own is made unique with the
    // parent's prefix, as the system does.
    if (!device.capabilities.UniqueID || instanceId.empty()) {
        std::u16string parentPath =
            device.parent != nullptr ? device.parent->info.instancePath : std::u16string(u"USB\\ROOT_HUB\\0");
        unsigned depth = 0;
        // Counts the ancestors, so a child of a topmost device has depth 1 and its prefix starts
        // with 6. An instance ID of 3 that is not unique then becomes 6&hash&0&3, and an empty one
        // becomes 6&hash&0. The prefix depends only on the parent, so it is the same each time the
        // device returns under that parent. Two siblings with equal device IDs and no instance ID
        // get the same path, and the second is refused below.
        for (PnpDevice *p = device.parent; p != nullptr; p = p->parent) ++depth;
        char prefix[40];
        std::snprintf(prefix, sizeof prefix, "%u&%x&0", depth + 5, hashText(parentPath));
        instanceId = widen(prefix) + (instanceId.empty() ? u"" : u"&" + instanceId);
    }
    info.instanceId = instanceId;
    std::u16string path = info.deviceId + u"\\" + instanceId;
    // The limit covers the device ID, the separator and the instance ID with its prefix, so it can
    // be tested only now.
    if (path.size() > kMaxInstancePathChars) {
        info.state = PnpDeviceState::Refused;
        report(narrow(path) + ": instance path too long, refused");
        return;
    }
    device.logName = narrow(path);
    if (auto text = queryText(device, DeviceTextDescription)) info.description = *text;
    queryText(device, DeviceTextLocationInformation);
    // A failed query counts as an empty list: the device still enters the tree, and only the
    // driver match is affected.
    info.hardwareIds = queryIds(device, BusQueryHardwareIDs).value_or(std::vector<std::u16string>{});
    info.compatibleIds = queryIds(device, BusQueryCompatibleIDs).value_or(std::vector<std::u16string>{});

    DeviceNode *parentNode = device.parent != nullptr ? device.parent->node : nullptr;
    // A node that has a PDO belongs to a device in use, so this one is a duplicate. A node without
    // a PDO is left from an earlier appearance and is taken over.
    DeviceNode *node = tree->findByInstancePath(path);
    if (node != nullptr && node->pdo != nullptr) {
        // Two devices cannot share an instance path: the later one stays out
        // of the tree and its driver is not loaded.
        info.state = PnpDeviceState::Refused;
        // Written directly instead of through setProblem, because this device has no node and the
        // report needs the path that was refused.
        info.problem = kCmProbDuplicateDevice;
        report(narrow(path) + ": duplicate instance path" +
               (device.parent ? " among the children of " + narrow(device.parent->info.instancePath) : "") +
               ", device refused");
        return;
    }
    if (node != nullptr) {
        // A device seen before comes back to its old node.
        node->pdo = info.pdo;
        // The device may have come back under another parent, so the node is moved from the old
        // child list to the new one; otherwise it would be listed under a parent it no longer has.
        if (node->parent != parentNode) {
            if (node->parent != nullptr) {
                auto &siblings = node->parent->children;
                siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
            }
            node->parent = parentNode;
            if (parentNode != nullptr) parentNode->children.push_back(node);
        }
    } else if (!NT_SUCCESS(tree->createNode(info.pdo, path, parentNode, &node))) {
        info.state = PnpDeviceState::Refused;
        report(narrow(path) + ": could not enter the device tree");
        return;
    }
    // Set only after the node is secured, so a refused device has neither an instance path nor a
    // node.
    info.instancePath = path;
    device.node = node;
    node->hardwareIds = info.hardwareIds;
    node->compatibleIds = info.compatibleIds;
    node->deviceDescription = info.description;
    // A reused node may still carry the problem from its earlier appearance.
    node->problemCode = 0;

    const std::u16string key = enumKeyPath(device);
    if (!info.hardwareIds.empty()) registry->writeMultiString(key, u"HardwareID", info.hardwareIds);
    if (!info.compatibleIds.empty()) registry->writeMultiString(key, u"CompatibleIDs", info.compatibleIds);
    // A description already in the key is kept, since install may have put the INF's text there
    // and the bus's own text must not replace it.
    if (!info.description.empty() && !readString(*registry, key, u"DeviceDesc"))
        registry->writeString(key, u"DeviceDesc", info.description);
    ULONG capabilityBits = 0;
    // DEVICE_CAPABILITIES begins with two 16-bit fields, Size and Version, so the capability bits
    // are the four bytes at offset 4.
    std::memcpy(&capabilityBits, reinterpret_cast<const char *>(&device.capabilities) + 4, 4);
    registry->writeDword(key, u"Capabilities", capabilityBits);
    ULONG configFlags = readDword(*registry, key, u"ConfigFlags").value_or(0);
    // Writing back what was read creates the value as 0 for a first-time device and leaves
    // existing flags unchanged.
    registry->writeDword(key, u"ConfigFlags", configFlags);
    if ((configFlags & kConfigFlagDisabled) != 0) {
        // A disabled device keeps its node and Enum key, but gets no driver and is never asked for
        // children here.
        device.disabled = true;
        setProblem(device, kCmProbDisabled);
        return;
    }
    install(device);
    // The hook runs when the driver key is known but the driver is not yet loaded for this device,
    // so values it places there are present before AddDevice.
    if (info.problem == 0 && driverKeyPreset && !info.driverKey.empty())
        driverKeyPreset(info.service, controlSetPath(u"Control\\Class\\" + info.driverKey));
    if (info.problem == 0) startDevice(device);
}

// Either reuses the driver recorded in the Enum key or picks the best match among the installed
// packages. Success fills in info.service and info.driverKey; failure sets the failed-install flag
// and a problem, which keeps enumerate from starting the device.
void PnpManager::State::install(PnpDevice &device)
{
    PnpDeviceInfo &info = device.info;
    const std::u16string key = enumKeyPath(device);
    // A device installed before keeps its driver.
    std::optional<std::u16string> service = readString(*registry, key, u"Service");
    std::optional<std::u16string> driverKey = readString(*registry, key, u"Driver");
    // All four must hold, because the values in the Enum key can outlast the service or driver key
    // they name. When they do hold, the packages are not searched, so a better match installed
    // later does not replace the driver.
    if (service && driverKey && registry->keyExists(controlSetPath(u"Services\\" + *service)) &&
        registry->keyExists(controlSetPath(u"Control\\Class\\" + *driverKey))) {
        info.service = *service;
        info.driverKey = *driverKey;
        device.node->service = *service;
        device.node->driverKeyName = *driverKey;
        return;
    }

    std::vector<std::string> hardwareIds = toUtf8List(info.hardwareIds);
    std::vector<std::string> compatibleIds = toUtf8List(info.compatibleIds);
    const InstalledInfPackage *bestPackage = nullptr;
    std::optional<inf::InfModelMatch> best;
    for (const auto &package : infs) {
        std::optional<inf::InfModelMatch> match = package->file.findModel(hardwareIds, compatibleIds, target);
        // A lower rank is a better match. The comparison is strict, so on a tie the package that
        // comes first in infs wins.
        if (match && (!best || match->rank < best->rank)) {
            best = std::move(match);
            bestPackage = package.get();
        }
    }
    ULONG configFlags = readDword(*registry, key, u"ConfigFlags").value_or(0);
    if (!best) {
        // The flag is added to the bits already stored, so other settings in ConfigFlags survive a
        // failed install.
        registry->writeDword(key, u"ConfigFlags", configFlags | kConfigFlagFailedInstall);
        setProblem(device, kCmProbFailedInstall);
        return;
    }
    const inf::InfFile &file = bestPackage->file;
    std::string section = file.actualInstallSection(best->model.installSection, target);
    std::string classGuid = file.versionValue("ClassGuid");
    std::string className = file.versionValue("Class");
    // The GUID becomes a key name, so its shape is tested first: 36 characters and two braces make
    // 38.
    if (section.empty() || classGuid.size() != 38 || classGuid.front() != '{' || classGuid.back() != '}' ||
        !validKeyName(className)) {
        report(bestPackage->publishedName + ": install section or class of " + best->model.description + " unusable");
        registry->writeDword(key, u"ConfigFlags", configFlags | kConfigFlagFailedInstall);
        setProblem(device, kCmProbFailedInstall);
        return;
    }

    // The function driver's service from the section's AddService lines.
    std::string functionService;
    const inf::InfSection *services = file.section(section + ".Services");
    if (services != nullptr) {
        for (const inf::InfLine &line : services->lines) {
            // An AddService line needs a name, flags and the name of the section that describes
            // the service.
            if (!inf::equalsNoCase(line.key, "AddService") || line.fieldCount() < 3) continue;
            std::string name(*line.field(1));
            uint64_t flags = 0;
            parseNumber(*line.field(2), flags);
            std::string serviceSection(*line.field(3));
            if (!validKeyName(name)) {
                report(bestPackage->publishedName + ": service name " + name + " refused");
                continue;
            }
            const std::u16string serviceKey = controlSetPath(u"Services\\" + widen(name));
            // Gives the first field of a line in the service section, or an empty string, which
            // parseNumber rejects, so each numeric setting below falls back to its default.
            auto value = [&](const char *keyName) -> std::string {
                const inf::InfLine *found = file.findLine(serviceSection, keyName);
                return found != nullptr && found->fieldCount() >= 1 ? found->fields[0] : std::string();
            };
            // For example, %12%\tq58bus.sys becomes \SystemRoot\System32\drivers\tq58bus.sys; a
            // path without that prefix is stored as given.
            std::string binary = value("ServiceBinary");
            // %12% is the drivers folder.
            if (binary.rfind("%12%\\", 0) == 0) binary = "\\SystemRoot\\System32\\drivers\\" + binary.substr(5);
            registry->writeString(serviceKey, u"ImagePath", widen(binary), kRegExpandSz);
            uint64_t number = 0;
            // The defaults describe a kernel driver (1) that is started on demand (3) with normal
            // error handling (1).
            registry->writeDword(serviceKey, u"Type", parseNumber(value("ServiceType"), number) ? ULONG(number) : 1);
            registry->writeDword(serviceKey, u"Start", parseNumber(value("StartType"), number) ? ULONG(number) : 3);
            registry->writeDword(serviceKey, u"ErrorControl",
                                 parseNumber(value("ErrorControl"), number) ? ULONG(number) : 1);
            if (!value("DisplayName").empty()) registry->writeString(serviceKey, u"DisplayName", widen(value("DisplayName")));
            if (!value("LoadOrderGroup").empty()) registry->writeString(serviceKey, u"Group", widen(value("LoadOrderGroup")));
            // Each valid service is written to the registry, but only one flagged with 0x2 can be
            // the function driver; the first such line wins.
            if ((flags & 0x2) != 0 && functionService.empty()) functionService = name;
        }
    }
    if (functionService.empty()) {
        report(bestPackage->publishedName + ": no function service for " + best->model.description);
        registry->writeDword(key, u"ConfigFlags", configFlags | kConfigFlagFailedInstall);
        setProblem(device, kCmProbFailedInstall);
        return;
    }

    // The driver key: the class's next free instance number.
    const std::u16string guid = widen(classGuid);
    const std::u16string classKey = controlSetPath(u"Control\\Class\\" + guid);
    registry->writeString(classKey, u"", widen(className));
    registry->writeString(classKey, u"Class", widen(className));
    unsigned index = 0;
    char number[8];
    // Takes the lowest unused number, so with 0000 and 0002 present the new key is 0001. The first
    // write below creates the key and so claims the number.
    for (;; ++index) {
        std::snprintf(number, sizeof number, "%04u", index);
        if (!registry->keyExists(classKey + u"\\" + widen(number))) break;
    }
    const std::u16string instance = widen(number);
    const std::u16string driverKeyPath = classKey + u"\\" + instance;
    registry->writeString(driverKeyPath, u"InfPath", widen(bestPackage->publishedName));
    registry->writeString(driverKeyPath, u"InfSection", widen(best->model.installSection));
    // The actual section may be the model's name plus a platform suffix: for Dev_Inst and
    // Dev_Inst.NTamd64 the extension stored is .NTamd64.
    if (section.size() > best->model.installSection.size())
        registry->writeString(driverKeyPath, u"InfSectionExt", widen(section.substr(best->model.installSection.size())));
    registry->writeString(driverKeyPath, u"ProviderName", widen(file.versionValue("Provider")));
    registry->writeString(driverKeyPath, u"MatchingDeviceId", widen(inf::toLowerAscii(best->matchingDeviceId)));
    registry->writeString(driverKeyPath, u"DriverDate", widen(file.versionValue("DriverVer", 1)));
    registry->writeString(driverKeyPath, u"DriverVersion", widen(file.versionValue("DriverVer", 2)));
    registry->writeString(driverKeyPath, u"DriverDesc", widen(best->model.description));
    // Applied after the standard values, so an AddReg entry for the same name has the last word.
    applyAddReg(*this, file, section, driverKeyPath);

    const std::u16string driverKeyName = guid + u"\\" + instance;
    // Driver and Service are the two values a later install looks for to reuse this driver, so
    // they are written only once the service and driver keys exist.
    registry->writeString(key, u"Driver", driverKeyName);
    registry->writeString(key, u"Service", widen(functionService));
    registry->writeString(key, u"ClassGUID", guid);
    registry->writeString(key, u"Class", widen(className));
    registry->writeString(key, u"Mfg", widen(best->model.manufacturer));
    registry->writeString(key, u"DeviceDesc", widen(best->model.description));
    // Clears the mark of an earlier failed attempt and keeps the other flags.
    registry->writeDword(key, u"ConfigFlags", configFlags & ~kConfigFlagFailedInstall);
    // The .HW values belong to the device, not the driver. They go in before the port is named, so
    // a PortName set by the INF is respected.
    applyAddReg(*this, file, section + ".HW", key + u"\\Device Parameters");

    // The Ports class installer names each port.
    if (inf::equalsNoCase(className, "Ports")) {
        const std::u16string parameters = key + u"\\Device Parameters";
        // A port name already stored is kept, so a reinstalled device returns with the same COM
        // number and takes no second bit in the database.
        std::optional<std::u16string> portName = readString(*registry, parameters, u"PortName");
        if (!portName || portName->empty()) {
            portName = allocateComPort(*registry);
            if (!portName->empty()) registry->writeString(parameters, u"PortName", *portName);
        }
        // A device described as Serial Port on COM3 becomes Serial Port (COM3).
        if (!portName->empty())
            registry->writeString(key, u"FriendlyName", widen(best->model.description) + u" (" + *portName + u")");
    }

    info.service = widen(functionService);
    info.driverKey = driverKeyName;
    device.node->service = info.service;
    device.node->driverKeyName = driverKeyName;
    device.node->classGuid = guid;
    device.node->deviceDescription = widen(best->model.description);
}

// Loads the driver, lets it build its stack through AddDevice, then sends the start request. A
// failure in either of those last two steps is recorded with the driver's status and undone as far
// as it got.
void PnpManager::State::startDevice(PnpDevice &device)
{
    LoadedDriver *driver = loadDriver(device, device.info.service);
    if (driver == nullptr) return;
    // A driver without an AddDevice routine can't join a device stack, so it is handled as a
    // failed add with STATUS_NOT_SUPPORTED.
    PDRIVER_ADD_DEVICE addDeviceRoutine =
        driver->object->DriverExtension != nullptr ? driver->object->DriverExtension->AddDevice : nullptr;
    NTSTATUS status = addDeviceRoutine != nullptr ? addDeviceRoutine(driver->object, device.info.pdo)
                                                  : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        setProblem(device, kCmProbFailedAdd, status);
        unloadIfUnused(driver);
        return;
    }
    // Recorded before the start request, so that if it fails removeStack finds a device whose
    // stack is marked as built.
    device.driver = driver;
    device.stackBuilt = true;
    IrpResult result = sendPnpIrp(device, IRP_MN_START_DEVICE, [](IO_STACK_LOCATION &stack) {
        // Null resource lists tell the driver that no hardware resources are assigned to it.
        stack.Parameters.StartDevice.AllocatedResources = nullptr;
        stack.Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    if (!NT_SUCCESS(result.status)) {
        // A stack that failed to start is torn down; the device stays.
        setProblem(device, kCmProbFailedStart, result.status);
        removeStack(device);
        return;
    }
    // Must be set before afterStart, which asks for children only while the state is Started.
    device.info.state = PnpDeviceState::Started;
    setProblem(device, 0);
    afterStart(device);
}

void PnpManager::State::afterStart(PnpDevice &device)
{
    // Capabilities are asked for again because a started driver may answer differently. queryState
    // can tear the stack down, so the state is tested once more before the children are requested.
    queryCapabilities(device);
    queryState(device);
    if (device.info.state == PnpDeviceState::Started) processRelations(device);
}

void PnpManager::State::queryState(PnpDevice &device)
{
    IrpResult result = sendPnpIrp(device, IRP_MN_QUERY_PNP_DEVICE_STATE);
    // A driver need not answer this request; a failure leaves the device as it was.
    if (!NT_SUCCESS(result.status)) return;
    PNP_DEVICE_STATE state = static_cast<PNP_DEVICE_STATE>(result.information);
    // Only ever set here: a later answer without the bit does not make the device visible again.
    if ((state & PNP_DEVICE_DONT_DISPLAY_IN_UI) != 0) device.info.hidden = true;
    if ((state & PNP_DEVICE_FAILED) != 0) {
        setProblem(device, kCmProbFailedPostStart);
        // Children go before the stack they depend on. The loop runs over a copy, so it stays
        // valid when a removal changes device.children.
        for (PnpDevice *child : std::vector<PnpDevice *>(device.children)) removeTree(*child);
        removeStack(device);
    }
}

// Compares the bus's current list with the known children: missing ones are removed, new ones are
// added and started, and the rest are left alone.
void PnpManager::State::processRelations(PnpDevice &device)
{
    std::optional<std::vector<PDEVICE_OBJECT>> pdos = queryBusRelations(device);
    // A failed query changes nothing, whereas a successful query with an empty list means that
    // every present child is gone.
    if (!pdos) return;
    // A bus whose children report children without end would exhaust the
    // manager's stack; the tree has a depth no real system reaches.
    unsigned depth = 0;
    // The device itself counts, so a topmost one has depth 1.
    for (PnpDevice *p = &device; p != nullptr; p = p->parent) ++depth;
    if (depth >= kMaxTreeDepth && !pdos->empty()) {
        report(narrow(device.info.instancePath) + ": device tree too deep, children ignored");
        // Each PDO in the list came with a reference, which has to be released when the device is
        // not taken on.
        for (PDEVICE_OBJECT pdo : *pdos) {
            if (pdo != nullptr) ObDereferenceObject(pdo);
        }
        return;
    }
    std::vector<PnpDevice *> reported;
    std::vector<PnpDevice *> added;
    for (PDEVICE_OBJECT pdo : *pdos) {
        if (pdo == nullptr) {
            report(narrow(device.info.instancePath) + " reported a null device in its relations");
            continue;
        }
        PnpDevice *known = findByPdo(pdo);
        if (known != nullptr) {
            // The reference that came with the list is not needed twice.
            ObDereferenceObject(pdo);
            // A device keeps the parent that first reported it; another bus naming it neither
            // moves nor duplicates it.
            if (known->parent != &device) {
                report(narrow(device.info.instancePath) + " reported a device of another bus");
                continue;
            }
            // A PDO listed twice still counts as one reported child.
            if (std::find(reported.begin(), reported.end(), known) == reported.end()) reported.push_back(known);
            continue;
        }
        // The reference from the list is not released here, so it stays with the new record.
        PnpDevice &child = addDevice(pdo, &device);
        reported.push_back(&child);
        added.push_back(&child);
    }
    // Children no longer reported are gone.
    bool gone = false;
    for (PnpDevice *child : std::vector<PnpDevice *>(device.children)) {
        // A child no longer marked present is already on its way out and must not be
        // surprise-removed a second time.
        if (std::find(reported.begin(), reported.end(), child) != reported.end() || !child->info.present) continue;
        surpriseRemoveTree(*child);
        gone = true;
    }
    // Runs once, after every missing child has been told it is gone.
    if (gone) finishSurpriseRemovals();
    // Left until last, when all new siblings have their records and the departures are handled.
    // enumerate can come back to this function for the child's own children, which is the
    // recursion the depth limit bounds.
    for (PnpDevice *child : added) enumerate(*child);
}

}  // namespace tq58::sim
