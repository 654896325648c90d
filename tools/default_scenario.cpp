// The default scenario of the simulator command: a machine with the driver
// packages installed, the handset (with data looped through its serial
// ports) or a USB-serial adapter (with a short exchange through its port)
// plugged in, and unplugged again.
#include <cstdio>
#include <memory>
#include <string>

#include "adapter_exchange.h"
#include "handset/handset_device.h"
#include "kernel/machine.h"
#include "klsi_exchange.h"
#include "kernel/pnp_manager.h"
#include "kernel/power_log.h"
#include "kernel/registry_store.h"
#include "serial_port_exchange.h"
#include "simulator_options.h"
#include "support/support_settings.h"
#include "transfer_log_printer.h"
#include "uninstall_command.h"
#include "usb/host_controller.h"
#include "usb/pnp_attachment.h"

namespace tq58::tools {

namespace {

// Windows 7 x64 in the uninstaller's version table.
constexpr int kUninstallerWindowsCode = 16;

void printSection(const char *title)
{
    std::printf("\n== %s\n", title);
}

// An S3 round trip, with the power IRPs in the order they reached the
// device stacks.
void sleepAndResume(sim::Machine &machine, sim::PnpManager &pnp)
{
    printSection("sleep (S3) and resume");
    auto &log = machine.component<sim::PowerLog>();
    // Drops the power IRPs logged so far, such as those from plugging in, so that the listing
    // holds this round trip alone.
    log.clear();
    pnp.requestSystemPower({PowerSystemSleeping3, PowerActionSleep, {}});
    // The log and the outcome are complete only after this wait.
    pnp.waitUntilIdle();
    for (const auto &entry : log.entries())
        std::printf("  %s\n", entry.c_str());
    // Any outcome other than Done is printed as a veto.
    std::printf("  outcome: %s\n", pnp.lastRequestOutcome() == sim::PnpRequestOutcome::Done ? "resumed" : "vetoed");
}

// `shown` is the caller's place in the report list. With three reports printed it stands at 3, and
// the next call starts at index 3, so each report appears once, under the section in which it came
// up.
void printReports(const sim::PnpManager &pnp, size_t &shown)
{
    const auto &reports = pnp.reports();
    for (; shown < reports.size(); ++shown)
        std::printf("  report: %s\n", reports[shown].c_str());
}

} // namespace

// The order matters: settings and the driver key preset come before the packages, the packages
// before the device, and the exchange before the unplugging. Returns 0 for success and 1 for
// failure.
int runDefaultScenario(const SimulatorOptions &options)
{
    sim::MachineOptions machineOptions;
    machineOptions.seed = options.seed;
    sim::Machine machine(machineOptions);
    machine.component<sim::SupportDrivers>().settings.osVersionCode = options.osVersionCode;

    auto &pnp = machine.component<sim::PnpManager>();
    auto &controller = machine.component<usb::HostController>();
    usb::attachToPnpManager(controller, pnp);
    auto &registry = machine.component<sim::RegistryStore>();
    // Puts the bus settings from the command line into the driver key of tq58bus; other services
    // are left alone. The callback is set before a device is plugged in so that the values can be
    // there when the driver reads them. It holds `options` and `registry` by reference, and both
    // must outlive its use.
    pnp.setDriverKeyPreset([&](const std::u16string &service, const std::u16string &driverKey) {
        if (service != u"tq58bus") return;
        for (const auto &[name, value] : options.busSettings) {
            std::u16string path = driverKey;
            // Widens the name one char at a time, which is right for ASCII names.
            std::u16string valueName(name.begin(), name.end());
            // A setting may name a value below the driver key. The last backslash separates the
            // two: "A\B\C" becomes the value C in the subkey A\B, and a plain "C" goes into the
            // driver key itself.
            size_t separator = valueName.rfind(u'\\');
            if (separator != std::u16string::npos) {
                // The subkey is taken before the next statement cuts it off valueName.
                path += u"\\" + valueName.substr(0, separator);
                valueName = valueName.substr(separator + 1);
            }
            registry.writeDword(path, valueName, value);
        }
    });

    printSection("driver packages");
    // Without the packages no driver could be matched to a device, so the run ends here.
    NTSTATUS status = pnp.installInfFolder(TQ58_INF_DIR);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "tq58sim: installing the INF files of %s failed: 0x%08X\n", TQ58_INF_DIR,
                     static_cast<unsigned>(status));
        return 1;
    }
    for (const auto &package : pnp.installedInfs())
        std::printf("  %s  (from %s)\n", package->publishedName.c_str(), package->originalPath.filename().c_str());
    size_t reportsShown = 0;
    printReports(pnp, reportsShown);

    // The converter wins when both options are set. The chain that connects the device and the one
    // around the uninstaller have to agree with this choice.
    const char *plugged = options.klsiConverter ? "KLSI converter" : options.uartAdapter ? "USB-UART adapter" : "handset";
    printSection((std::string(plugged) + " plugged in").c_str());
    // At most one of the two is set. Further down, a null pointer means that kind of device isn't
    // plugged in, and both null means the handset.
    std::shared_ptr<devices::KlsiDevice> converter;
    std::shared_ptr<devices::VendorUartDevice> adapter;
    uint32_t port = 0;
    if (options.klsiConverter) {
        converter = std::make_shared<devices::KlsiDevice>();
        port = controller.connect(converter);
    } else if (options.uartAdapter) {
        devices::VendorUartOptions adapterOptions;
        // The exchange reads back what it wrote, so the adapter has to return it.
        adapterOptions.loopback = true;
        adapter = std::make_shared<devices::VendorUartDevice>(adapterOptions);
        port = controller.connect(adapter);
    } else {
        devices::HandsetOptions handset;
        handset.shape = options.handsetShape;
        // No pointer is kept here, since the later steps reach the handset through its serial
        // ports and not as an object.
        port = controller.connect(std::make_shared<devices::HandsetDevice>(handset));
    }
    // Connecting only starts the work. The drivers must be loaded and the COM ports registered
    // before the tree is printed and a port looked up.
    pnp.waitUntilIdle();
    std::printf("%s", pnp.describeDeviceTree().c_str());
    printReports(pnp, reportsShown);
    if (converter) {
        printSection("exchange through the converter's loopback");
        // Gives no result, so a failed exchange shows in the output but not in the exit code.
        showKlsiExchange(machine, *converter);
        printReports(pnp, reportsShown);
    }
    // Stays true in the scenarios without the adapter, whose exchange is the only one that can
    // fail the run.
    bool exchanged = true;
    if (adapter) {
        printSection("COM port of the adapter");
        exchanged = showVendorUartExchange(machine, *adapter);
        printReports(pnp, reportsShown);
    } else if (!converter) {
        printSection("serial ports");
        ExchangeThroughSerialPorts(machine);
    }
    if (options.sleep) {
        sleepAndResume(machine, pnp);
        printReports(pnp, reportsShown);
        // Repeats the handset's exchange, since ports that worked before the sleep need not work
        // after it.
        if (!converter && !adapter) {
            printSection("serial ports after the resume");
            ExchangeThroughSerialPorts(machine);
        }
    }
    // Printed before the unplugging, so the transfers listed end with the last exchange or the
    // resume.
    if (options.transferLog) {
        printSection("USB transfers");
        printTransferLog(controller.transferLog());
    }

    printSection((std::string(plugged) + " unplugged").c_str());
    controller.disconnect(port);
    // Lets the removal finish, so that the tree printed next no longer depends on how far it has
    // got.
    pnp.waitUntilIdle();
    std::printf("%s", pnp.describeDeviceTree().c_str());
    printReports(pnp, reportsShown);

    // The administrator then runs the uninstaller on the same machine, which
    // sees the driver the PnP manager installed for the handset. The
    // uninstaller removes the handset's installation only, so the adapter
    // scenarios end here.
    int exitCode = 0;
    if (!options.klsiConverter && !options.uartAdapter) {
        printSection("uninstaller");
        // The uninstaller gets its own version code, independent of the one in the options, and
        // the machine has to be prepared before the run.
        PrepareWindowsForUninstaller(machine, kUninstallerWindowsCode);
        exitCode = RunUninstallerOn(machine, "", kUninstallerModulePath);
    }

    std::printf("\nvirtual time: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(machine.now()).count()));
    // The uninstaller's codes 0 and 2 both count as success, and a skipped uninstaller leaves 0. A
    // failed adapter exchange gives 1 whatever that code is.
    return exchanged && (exitCode == 0 || exitCode == 2) ? 0 : 1;
}

} // namespace tq58::tools
