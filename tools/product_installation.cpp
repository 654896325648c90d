/*
 * Builds a machine that carries a used driver installation, and turns a machine's registry and
 * files into text that can be compared. The installation goes in a fixed order: a fresh Windows
 * with unrelated items, the driver packages, then the handset, whose bus device supplies the
 * driver key under which the system fixes are recorded. A refused step returns false with the
 * reason set and leaves the machine partly built. A caller describes the machine before and after
 * a run and hands both texts to the difference function, which needs no machine.
 */
#include "product_installation.h"

#include "handset/handset_device.h"
#include "kernel/file_system.h"
#include "kernel/machine.h"
#include "kernel/pnp_manager.h"
#include "kernel/registry_store.h"
#include "uninstall_command.h"
#include "usb/host_controller.h"
#include "usb/pnp_attachment.h"
#include "win32/ansi_text.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <vector>

namespace tq58::tools {

namespace {

using sim::RegistryStore;

// Ends in a backslash, so a key path is appended without a separator.
const char16_t *const kMachine = u"\\Registry\\Machine\\";
const char16_t *const kProductGuid = u"{2430A4AC-857D-4a0e-8650-6D0880E15388}";
const char16_t *const kTcpip = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char16_t *const kMediaCenterService =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service";

std::u16string widen(const std::string &text)
{
    return sim::win32::ansiToWide(text);
}

// A record entry as the bus driver writes it: REG_DWORD, named by the full
// kernel path of the value.
void recordFix(RegistryStore &registry, const std::u16string &driverKey, const std::u16string &key,
               const std::u16string &value, uint32_t newValue, const uint32_t *earlier)
{
    // The live value is written first, then its record. In the record the full path is the name of
    // a single value, so the backslashes in ...\Tcpip\Parameters\TcpWindowSize belong to the name
    // and do not create subkeys.
    registry.writeDword(key, value, newValue);
    registry.writeDword(driverKey + u"\\SystemUpdates_NewValues", key + u"\\" + value, newValue);
    // A null pointer means the value did not exist before the fix. It then appears among the new
    // values but not among the original ones, which is how the record tells a created value from a
    // changed one.
    if (earlier != nullptr)
        registry.writeDword(driverKey + u"\\SystemUpdates_OriginalValues", key + u"\\" + value, *earlier);
}

} // namespace

bool InstallProductOn(sim::Machine &machine, const std::string &infFolder, int windowsCode, InstalledProduct &product,
                      std::string &problem)
{
    // Comes before anything else is written, because it applies the Windows preset and lays out
    // the fresh system on which the rest is placed.
    PrepareWindowsForUninstaller(machine, windowsCode);
    RegistryStore &registry = machine.component<RegistryStore>();
    sim::FileSystem &files = machine.component<sim::FileSystem>();
    auto &pnp = machine.component<sim::PnpManager>();
    auto &controller = machine.component<usb::HostController>();
    // The controller is tied to the PnP manager before the handset is connected, so the manager is
    // there to take up the new device.
    usb::attachToPnpManager(controller, pnp);

    // Another program's things, which must outlive the uninstall.
    files.writeFile("C:\\Program Files\\Other Vendor\\app.exe", "another program");
    files.writeFile("C:\\Windows\\System32\\drivers\\usbser.sys", "a system driver");
    files.writeFile("C:\\Windows\\INF\\usb.inf", "[Version]\r\nSignature=\"$Windows NT$\"\r\n");
    registry.writeString(std::u16string(kMachine) +
                             u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other Vendor App",
                         u"UninstallString", u"MsiExec.exe /X{11111111-2222-3333-4444-555555555555}");
    registry.writeDword(kTcpip, u"DefaultTTL", 64);
    // A serial-number flag for another device, in the same key as the product's own flag written
    // below. A removal that went by the IgnoreHWSerNum prefix alone would take this one too and
    // show up in the difference.
    registry.writeDword(std::u16string(kMachine) + u"System\\CurrentControlSet\\Control\\UsbFlags",
                        u"IgnoreHWSerNum04B40001", 1);

    NTSTATUS status = pnp.installInfFolder(infFolder);
    if (!NT_SUCCESS(status)) {
        problem = "installing the driver packages failed";
        return false;
    }
    // The packages are already installed at this point, so the handset finds its drivers on
    // arrival. Waiting for the manager to go idle lets the device nodes and driver keys settle
    // before they are listed.
    uint32_t port = controller.connect(std::make_shared<devices::HandsetDevice>(devices::HandsetOptions{}));
    pnp.waitUntilIdle();
    // Picks the device by its service name and keeps its driver key. The key is read before the
    // handset is unplugged and is needed further down to place the record of the fixes.
    for (const sim::PnpDeviceInfo &device : pnp.devices())
        if (device.service == u"tq58bus")
            product.busDriverKey = sim::win32::wideToAnsi(device.driverKey);
    if (product.unplugHandset) {
        controller.disconnect(port);
        pnp.waitUntilIdle();
    }
    if (product.busDriverKey.empty()) {
        problem = "the handset's bus device got no driver key";
        return false;
    }

    // What the installer laid down.
    files.writeFile(product.uninstaller, "TQ58Uninstall");
    files.writeFile(product.installFolder + "\\readme.txt", "Orvo K5 USB Driver");
    // The read-only attribute makes this file a harder case, since Windows refuses to delete such
    // a file until the attribute is cleared.
    files.writeFile(product.installFolder + "\\tq58cfg.dll", "settings", sim::kFileAttributeReadOnly);
    files.writeFile(product.installFolder + "\\Docs\\manual.pdf", "manual");
    const std::u16string entry =
        std::u16string(kMachine) + u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + kProductGuid;
    registry.writeString(entry, u"DisplayName", u"Orvo K5 USB Driver");
    // The path is quoted because it contains spaces and would otherwise split at the first one
    // when run as a command line.
    registry.writeString(entry, u"UninstallString", u"\"" + widen(product.uninstaller) + u"\"");
    const std::u16string record = std::u16string(kMachine) + u"SOFTWARE\\TQ\\" + kProductGuid;
    registry.writeString(record, u"InstallPath", widen(product.installFolder));
    registry.writeString(record, u"CreatedPath", widen(product.createdFolder));
    registry.writeString(record, u"UninstallerCmdLineSwitch", u"");
    int index = 0;
    for (const auto &package : pnp.installedInfs()) {
        char name[16];
        // Value names are four hexadecimal digits counting from zero: 0000, 0001, and 000a for the
        // eleventh package. The mask keeps the number at four digits, well within the buffer.
        std::snprintf(name, sizeof(name), "%04x", index++ & 0xFFFF);
        registry.writeString(record, widen(name), u"C:\\Windows\\INF\\" + widen(package->publishedName));
    }
    registry.writeString(record, u"VIDPID0000", u"1B3C/0A25");
    registry.writeString(record, u"VIDPID0001", u"1B3C/C4A9");

    // The bus driver's system fixes and their record.
    const std::u16string driverKey =
        std::u16string(kMachine) + u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + widen(product.busDriverKey);
    // The values as they stood before the fixes. The window size goes from 16384 to 65535 and
    // UseTelephony from 1 to 0, while TcpWindowSize gets no earlier value and so stands for one
    // the driver added.
    const uint32_t earlierWindow = 16384;
    const uint32_t earlierTelephony = 1;
    recordFix(registry, driverKey, kTcpip, u"GlobalMaxTcpWindowSize", 65535, &earlierWindow);
    recordFix(registry, driverKey, kTcpip, u"TcpWindowSize", 64240, nullptr);
    recordFix(registry, driverKey, kMediaCenterService, u"UseTelephony", 0, &earlierTelephony);
    registry.writeDword(std::u16string(kMachine) + u"System\\CurrentControlSet\\Control\\UsbFlags",
                        u"IgnoreHWSerNum1B3C0A25", 1);
    return true;
}

// Walks the saved registry text while remembering the current key. After a line "key K", a line
// containing "value V" becomes "registry K value V"; whatever stands before the word value, such
// as an indent, is dropped. Lines of neither kind are left out. The file lines follow after the
// registry lines.
std::string DescribeMachineState(sim::Machine &machine)
{
    // One line per key and per value, each naming its key, so that a line
    // that went or came says where.
    std::stringstream saved(machine.component<RegistryStore>().saveText());
    std::string text, line, key;
    while (std::getline(saved, line)) {
        if (line.rfind("key ", 0) == 0) {
            key = line.substr(4);
            text += "registry " + key + "\n";
        } else if (std::size_t start = line.find("value "); start != std::string::npos) {
            text += "registry " + key + " " + line.substr(start) + "\n";
        }
    }
    for (const std::string &line : machine.component<sim::FileSystem>().describe())
        text += "file " + line + "\n";
    return text;
}

// Compares by content and not by position, so a line that only moved is not reported. A changed
// value shows up twice, once with its old text after a minus and once with its new text after a
// plus. Lines that went come first, in their old order, then the new ones in theirs. Only presence
// is tested, not how often a line occurs. Two equal descriptions give an empty string, which
// callers print as nothing.
std::string DifferenceOf(const std::string &before, const std::string &after)
{
    auto lines = [](const std::string &text) {
        std::vector<std::string> result;
        std::stringstream stream(text);
        std::string line;
        while (std::getline(stream, line))
            result.push_back(line);
        return result;
    };
    std::vector<std::string> old = lines(before), now = lines(after);
    std::multiset<std::string> oldSet(old.begin(), old.end()), nowSet(now.begin(), now.end());
    std::string difference;
    for (const std::string &line : old)
        if (nowSet.count(line) == 0)
            difference += "- " + line + "\n";
    for (const std::string &line : now)
        if (oldSet.count(line) == 0)
            difference += "+ " + line + "\n";
    return difference;
}

} // namespace tq58::tools
