// The removal on a machine where the driver set was installed and used: what
// goes, what is put back, what waits for the restart, and that nothing of
// anybody else's is touched whatever the install record or the registry say.
#include "uninstall_fixture.h"

#include "kernel/device_node.h"
#include "kernel/file_system.h"
#include "kernel/pnp_manager.h"
#include "product_installation.h"
#include "win32/system_restart.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

// Installs the product on a simulated machine, runs the uninstaller's real WinMain on it and
// checks the files, registry, devices and exit code left behind. The fixture's constructor does
// the installation, each test then disturbs the machine or picks the switches, and run() starts
// the program from its installed path. Deletions that cannot happen at once are read from the
// pending renames and carried out by a simulated restart. A parameterised suite bends the install
// record, registry or file system towards things of others and checks that these survive.
int WinMain(HINSTANCE__ *, HINSTANCE__ *, char *, int);

namespace tq58::test {
namespace {

// Ends in a backslash, so a subkey path is appended directly.
const char16_t *const kMachine = u"\\Registry\\Machine\\";
// The install record. The parameterised cases overwrite its values to mislead the uninstaller.
const char16_t *const kRecord = u"\\Registry\\Machine\\SOFTWARE\\TQ\\{2430A4AC-857D-4a0e-8650-6D0880E15388}";
const char16_t *const kTcpip = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const char16_t *const kMediaCenterService =
    u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service";
const char16_t *const kUsbFlags = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\UsbFlags";
const char16_t *const kSessionManager = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class InstalledMachine : public UninstallMachine {
protected:
    // A fatal googletest assertion cannot be used in a constructor, so the outcome is kept in a
    // member and the tests start with ASSERT_TRUE(installed).
    InstalledMachine() : files(machine.component<sim::FileSystem>())
    {
        std::string problem;
        installed = tools::InstallProductOn(machine, TQ58_INF_DIR, 16, product, problem);
        EXPECT_TRUE(installed) << problem;
        // The program must run from its installed path: its own file is then in use and has to
        // wait for the restart.
        modulePath = product.uninstaller;
    }

    // The product holds this key as narrow text relative to the Class key; here it becomes a full
    // registry path.
    std::u16string busDriverKey() const
    {
        return std::u16string(kMachine) + u"SYSTEM\\CurrentControlSet\\Control\\Class\\" +
               sim::win32::ansiToWide(product.busDriverKey);
    }
    // Gives nullopt for a missing value and also for one of another type or size, so a nullopt
    // alone does not prove that the value is gone.
    std::optional<uint32_t> dword(const std::u16string &key, const std::u16string &name) const
    {
        sim::RegistryValue value;
        if (registry.readValue(key, name, value) != STATUS_SUCCESS || value.type != REG_DWORD || value.data.size() != 4)
            return std::nullopt;
        // Registry DWORDs are stored low byte first: 00 40 00 00 gives 0x40 << 8 = 16384. The top
        // byte is widened to unsigned first, since shifting a promoted int by 24 could run into
        // the sign bit.
        return value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) | (uint32_t(value.data[3]) << 24);
    }
    // The paths scheduled for deletion at the restart, in order.
    std::vector<std::string> pendingDeletions()
    {
        std::vector<std::string> paths;
        // An entry with an empty target is a deletion; one with a target is a true rename and is
        // left out.
        for (const auto &[path, target] : sim::win32::pendingRenames(machine))
            if (target.empty())
                paths.push_back(path);
        return paths;
    }
    // The things of others that every run must leave as they were.
    void expectOthersUntouched()
    {
        EXPECT_TRUE(files.exists("C:\\Program Files\\Other Vendor\\app.exe"));
        EXPECT_TRUE(files.exists("C:\\Windows\\System32\\drivers\\usbser.sys"));
        EXPECT_TRUE(files.exists("C:\\Windows\\INF\\usb.inf"));
        EXPECT_TRUE(files.exists("C:\\Windows\\System32"));
        // 64 and the 1 below are also the numbers the RecordNamingAnotherValue case writes into
        // the driver's list, so the two places must change together.
        EXPECT_EQ(dword(kTcpip, u"DefaultTTL"), 64u);
        EXPECT_EQ(dword(kUsbFlags, u"IgnoreHWSerNum04B40001"), 1u);
        EXPECT_TRUE(registry.keyExists(std::u16string(kMachine) +
                                       u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other Vendor App"));
        // rfind with position 0 matches only at the start, so a path that merely contains the
        // product folder further on fails.
        for (const std::string &path : pendingDeletions())
            EXPECT_TRUE(path.rfind("C:\\Program Files\\TQ", 0) == 0) << path;
    }

    sim::FileSystem &files;
    tools::InstalledProduct product;
    bool installed = false;
};

TEST_F(InstalledMachine, RemovesExactlyTheProductsThingsAndPutsTheSettingsBack)
{
    ASSERT_TRUE(installed);
    // The whole machine is described as text before and after, so a side effect nobody thought to
    // check for still shows up as a line of difference.
    std::string before = tools::DescribeMachineState(machine);
    EXPECT_EQ(run("-quiet"), UNINSTALL_EXIT_RESTART_NEEDED);
    std::string difference = tools::DifferenceOf(before, tools::DescribeMachineState(machine));

    // Every line that went is the product's, or a system value the bus
    // driver had changed; the lines that came are the values put back, the
    // deletions waiting for the restart and the running program's attributes.
    std::stringstream lines(difference);
    std::string line;
    std::vector<std::string> added;
    while (std::getline(lines, line)) {
        // Lines that came start with "+ "; the rest are taken as lines that went and must carry
        // one of the markers below.
        if (line.rfind("+ ", 0) == 0) {
            added.push_back(line);
            continue;
        }
        // The description escapes backslashes, so one in a registry path appears as two there and
        // as four in these literals. A new kind of product item that matches no marker makes the
        // test fail until its marker is added.
        bool products = line.find("TQ") != std::string::npos || line.find("2430A4AC") != std::string::npos ||
                        line.find("tq58") != std::string::npos || line.find("1B3C") != std::string::npos || line.find("1b3c") != std::string::npos ||
                        line.find("oem") != std::string::npos ||
                        line.find("{36FC9E60-C465-11CF-8056-444553540000}\\\\0000") != std::string::npos ||
                        // The driver keys of the bus driver's children, of
                        // the Ports class.
                        line.find("{4D36E978-E325-11CE-BFC1-08002BE10318}\\\\000") != std::string::npos ||
                        line.find("GlobalMaxTcpWindowSize") != std::string::npos ||
                        line.find("TcpWindowSize") != std::string::npos ||
                        line.find("UseTelephony") != std::string::npos;
        EXPECT_TRUE(products) << line;
    }
    // The exact count makes an unexpected extra write fail here, with the whole difference
    // printed.
    ASSERT_EQ(added.size(), 4u) << difference;
    EXPECT_NE(
        difference.find("+ registry \"\\\\Registry\\\\Machine\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion"
                        "\\\\Media Center\\\\Service\" value \"UseTelephony\" REG_DWORD 0x00000001"),
        std::string::npos)
        << difference;

    // One TCP setting returns to a number, while the other must vanish altogether rather than be
    // left at some default.
    EXPECT_EQ(dword(kTcpip, u"GlobalMaxTcpWindowSize"), 16384u);
    EXPECT_FALSE(dword(kTcpip, u"TcpWindowSize").has_value());
    EXPECT_EQ(dword(kMediaCenterService, u"UseTelephony"), 1u);
    // The value name ends in vendor and product number run together, 1B3C and 0A25. The neighbour
    // ending in 04B40001 belongs to another device and is checked among the things of others.
    EXPECT_FALSE(dword(kUsbFlags, u"IgnoreHWSerNum1B3C0A25").has_value());
    EXPECT_FALSE(registry.keyExists(kRecord));
    EXPECT_FALSE(registry.keyExists(busDriverKey()));
    EXPECT_FALSE(registry.keyExists(std::u16string(kMachine) + u"SYSTEM\\CurrentControlSet\\Services\\tq58bus"));
    EXPECT_TRUE(machine.component<sim::PnpManager>().installedInfs().empty());
    // Device nodes are searched by vendor number, so a leftover child or interface of the handset
    // is caught as well as the handset itself.
    for (const sim::DeviceNode *node : machine.component<sim::DeviceTree>().nodes())
        EXPECT_EQ(sim::win32::wideToAnsi(node->instancePath).find("VID_1B3C"), std::string::npos);
    for (const char *driver : {"tq58bus.sys", "tq58mdm.sys", "tq58hsp.sys", "tq58diag.sys"})
        EXPECT_FALSE(files.exists(std::string("C:\\Windows\\System32\\drivers\\") + driver)) << driver;
    EXPECT_FALSE(files.exists(product.installFolder + "\\readme.txt"));
    EXPECT_FALSE(files.exists(product.installFolder + "\\Docs"));
    expectOthersUntouched();

    // The running program, its folder and the folder the installer created
    // wait for the restart, deepest first.
    EXPECT_EQ(pendingDeletions(),
              (std::vector<std::string>{product.uninstaller, product.installFolder, product.createdFolder}));
    // In a quiet run the need for a restart is told by the exit code alone, not by a prompt.
    EXPECT_EQ(restartPrompts(), 0u);

    // Carries out the pending deletions in their order. A folder can go only when it is empty, so
    // the program must come before its folder and that before the folder around it.
    sim::win32::restartWindows(machine, {});
    EXPECT_FALSE(files.exists(product.createdFolder));
    EXPECT_TRUE(pendingDeletions().empty());
    expectOthersUntouched();
}

// Builds its own machine because the fixture's constructor has already installed by the time a
// test body runs, too late to change the drivers folder or keep the handset plugged in.
TEST(InstalledHandset, APresentDeviceWithoutTheProductsInterfaceIsRemovedToo)
{
    // The bus driver's image is missing, so the plugged-in handset exposes
    // no interface of the product: the run is not refused, and the present
    // device node goes with its keys.
    sim::Machine machine;
    // A drivers folder without images stands for a build without tq58bus.
    std::filesystem::path noImages = std::filesystem::path(::testing::TempDir()) / "tq58_no_driver_images";
    std::filesystem::create_directories(noImages);
    // Must come before the installation, which would otherwise find the driver images.
    machine.component<sim::PnpManager>().setDriversDirectory(noImages);
    tools::InstalledProduct product;
    product.unplugHandset = false;
    std::string problem;
    ASSERT_TRUE(tools::InstallProductOn(machine, TQ58_INF_DIR, 16, product, problem)) << problem;
    sim::PnpManager &pnp = machine.component<sim::PnpManager>();
    std::u16string handset;
    // The handset is found by its service name, as its instance path is not known beforehand.
    for (const sim::PnpDeviceInfo &device : pnp.devices())
        if (device.service == u"tq58bus")
            handset = device.instancePath;
    // Fatal, because the next line dereferences the optional looked up with this path.
    ASSERT_FALSE(handset.empty());
    ASSERT_TRUE(pnp.device(handset)->present);

    sim::win32::ProgramImage image;
    image.modulePath = product.uninstaller;
    image.entry = &WinMain;
    image.resourceScript = TQ58_UNINSTALL_RESOURCE_SCRIPT;
    EXPECT_EQ(sim::win32::runWin32Program(machine, image, "-quiet").exitCode, UNINSTALL_EXIT_RESTART_NEEDED);
    // The device has to be gone from three places: the PnP manager's list, the device tree and its
    // Enum key.
    EXPECT_FALSE(pnp.device(handset).has_value());
    EXPECT_EQ(machine.component<sim::DeviceTree>().findByInstancePath(handset), nullptr);
    EXPECT_FALSE(machine.component<sim::RegistryStore>().keyExists(
        u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\" + handset));
    EXPECT_TRUE(pnp.installedInfs().empty());
}

TEST_F(InstalledMachine, AFileInUseWaitsForTheRestart)
{
    ASSERT_TRUE(installed);
    // The mark makes the deletion fail during the run, so the file has to join those waiting for
    // the restart.
    files.setInUse(product.installFolder + "\\readme.txt", true);
    EXPECT_EQ(run("-quiet"), UNINSTALL_EXIT_RESTART_NEEDED);
    EXPECT_TRUE(files.exists(product.installFolder + "\\readme.txt"));
    std::vector<std::string> pending = pendingDeletions();
    // The three entries of a plain run plus readme.txt.
    ASSERT_EQ(pending.size(), 4u);
    // The file and the uninstaller lie in the same folder and may come in either order, but both
    // must precede that folder, which is third.
    EXPECT_NE(std::find(pending.begin(), pending.begin() + 2, product.installFolder + "\\readme.txt"),
              pending.begin() + 2);
    sim::win32::restartWindows(machine, {});
    // The outer folder can go only if the file and the inner folder went first, so this proves the
    // order as well.
    EXPECT_FALSE(files.exists(product.createdFolder));
}

TEST_F(InstalledMachine, AFailedRemovalIsReportedAndNotShownAsSuccess)
{
    ASSERT_TRUE(installed);
    // A driver file held open by another process cannot go.
    files.setInUse("C:\\Windows\\System32\\drivers\\tq58bus.sys", true);
    // The incomplete removal takes precedence over the restart code that a plain run returns.
    // -show_error brings up one box in spite of -quiet.
    EXPECT_EQ(run("-quiet -show_error"), UNINSTALL_EXIT_REMOVAL_INCOMPLETE);
    std::vector<UiEvent> shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].text.find(" (6)"), std::string::npos);
}

TEST_F(InstalledMachine, LeaveSourceKeepsTheFolderAndSchedulesNothing)
{
    ASSERT_TRUE(installed);
    // The exit code still asks for a restart though no deletion is pending, so it does not follow
    // from the pending list alone.
    EXPECT_EQ(run("-quiet -leave_source"), UNINSTALL_EXIT_RESTART_NEEDED);
    EXPECT_TRUE(files.exists(product.installFolder + "\\readme.txt"));
    EXPECT_TRUE(pendingDeletions().empty());
}

TEST_F(InstalledMachine, PrefixOnlyTakesOnlyTheProductsFiles)
{
    ASSERT_TRUE(installed);
    EXPECT_EQ(run("-quiet -prefix_only"), UNINSTALL_EXIT_RESTART_NEEDED);
    // Both files lie in the install folder: the one whose name starts with tq58 goes, and
    // readme.txt stays.
    EXPECT_TRUE(files.exists(product.installFolder + "\\readme.txt"));
    EXPECT_FALSE(files.exists(product.installFolder + "\\tq58cfg.dll"));
}

// One way the install record, the registry or the file system can point the
// uninstaller at something that is not the product's.
struct UnsafeCase {
    const char *name;
    // Runs after the installation and before the uninstaller. It takes the base fixture because
    // UnsafeInput is declared further down; cases that need the bus driver key cast to it.
    std::function<void(InstalledMachine &, sim::RegistryStore &, sim::FileSystem &)> arrange;
};

// Googletest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const UnsafeCase &unsafe, std::ostream *out)
{
    *out << unsafe.name;
}

// The using declaration makes the protected busDriverKey public, since the lambdas of the cases
// are not members. Their downcast from InstalledMachine is valid because the test object derives
// from this class.
class UnsafeInput : public InstalledMachine, public ::testing::WithParamInterface<UnsafeCase> {
public:
    using InstalledMachine::busDriverKey;
};

TEST_P(UnsafeInput, TouchesNothingOutsideTheProduct)
{
    ASSERT_TRUE(installed);
    GetParam().arrange(*this, registry, files);
    // Written after the case has been arranged, so the files are there when the run starts. They
    // are what a misread System32 path would destroy.
    files.writeFile("C:\\Windows\\System32\\kernel32.dll", "system");
    files.writeFile("C:\\Windows\\System32\\config\\SYSTEM", "hive");
    // The exit code is ignored on purpose: a case may end in a refusal or in a partial removal,
    // and what counts is that nothing else was harmed.
    run("-quiet");
    EXPECT_TRUE(files.exists("C:\\Windows\\System32\\kernel32.dll"));
    EXPECT_TRUE(files.exists("C:\\Windows\\System32\\config\\SYSTEM"));
    expectOthersUntouched();
}

// The product's own Uninstall entry, expected to go in the test of whole-path matching below.
const std::u16string kOwnEntry = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                 u"{2430A4AC-857D-4a0e-8650-6D0880E15388}";

INSTANTIATE_TEST_SUITE_P(
    Record, UnsafeInput,
    ::testing::Values(UnsafeCase{"MsiExecUninstallStringWithoutRecord",
                                 [](InstalledMachine &, sim::RegistryStore &registry, sim::FileSystem &) {
                                     // With the record gone, an Uninstall entry under the
                                     // product's name points at MsiExec.exe. Taking that program's
                                     // folder as the install folder would clear System32.
                                     sim::RegistryKeyPtr key;
                                     registry.openKey(nullptr, kRecord, key);
                                     registry.deleteKeyTree(key);
                                     registry.writeString(
                                         u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                                         u"Uninstall\\Orvo K5",
                                         u"UninstallString", u"C:\\Windows\\System32\\MsiExec.exe /X{2430}");
                                 }},
                      UnsafeCase{"SystemFolderAsInstallPath",
                                 [](InstalledMachine &, sim::RegistryStore &registry, sim::FileSystem &) {
                                     // Both paths are well formed and exist, so a check for
                                     // existence alone would let them through.
                                     registry.writeString(kRecord, u"InstallPath", u"C:\\Windows\\System32");
                                     registry.writeString(kRecord, u"CreatedPath", u"C:\\Windows");
                                 }},
                      UnsafeCase{"RelativeInstallPath",
                                 [](InstalledMachine &, sim::RegistryStore &registry, sim::FileSystem &) {
                                     // A relative path depends on the current folder: from
                                     // C:\\Windows\\System32 it would name the drivers folder.
                                     registry.writeString(kRecord, u"InstallPath", u"drivers");
                                 }},
                      UnsafeCase{"DotDotInInstallPath",
                                 [](InstalledMachine &, sim::RegistryStore &registry, sim::FileSystem &) {
                                     // Starts with the product's folder as text, yet resolves
                                     // elsewhere: the first ".." leads to C:\\Program Files, the
                                     // second to C:\\, and the result is C:\\Windows.
                                     registry.writeString(kRecord, u"InstallPath",
                                                          u"C:\\Program Files\\TQ\\..\\..\\Windows");
                                 }},
                      UnsafeCase{"JunctionInstallFolder",
                                 [](InstalledMachine &, sim::RegistryStore &registry, sim::FileSystem &files) {
                                     // The path itself lies under the product's folder; only the
                                     // junction's target shows that the files behind it are the
                                     // system's drivers.
                                     files.createJunction("C:\\Program Files\\TQ\\Link",
                                                          "C:\\Windows\\System32\\drivers");
                                     registry.writeString(kRecord, u"InstallPath", u"C:\\Program Files\\TQ\\Link");
                                 }},
                      UnsafeCase{"JunctionInsideTheInstallFolder",
                                 [](InstalledMachine &machine, sim::RegistryStore &, sim::FileSystem &files) {
                                     // Here the install folder is genuine and the link sits inside
                                     // it, so a recursive deletion that followed it would empty
                                     // System32.
                                     files.createJunction("C:\\Program Files\\TQ\\Orvo K5\\Shared",
                                                          "C:\\Windows\\System32");
                                 }},
                      UnsafeCase{"UnrelatedCreatedPath",
                                 [](InstalledMachine &, sim::RegistryStore &registry, sim::FileSystem &) {
                                     // The bare drive is a textual prefix of the install folder,
                                     // so being a parent of it is not enough to make a created
                                     // path the product's.
                                     registry.writeString(kRecord, u"CreatedPath", u"C:");
                                 }},
                      UnsafeCase{"CreatedPathInOtherCase",
                                 [](InstalledMachine &, sim::RegistryStore &registry, sim::FileSystem &) {
                                     // Names the folder that also holds Other Vendor, in small
                                     // letters, so a case-sensitive comparison with C:\\Program
                                     // Files would miss it.
                                     registry.writeString(kRecord, u"CreatedPath", u"c:\\program files");
                                 }},
                      UnsafeCase{"RecordInfEntriesOutsideTheInfFolder",
                                 [](InstalledMachine &, sim::RegistryStore &registry, sim::FileSystem &) {
                                     registry.writeString(kRecord, u"0000",
                                                          u"C:\\Windows\\System32\\drivers\\usbser.sys");
                                     // This one does lie in the INF folder, but it is Windows' own
                                     // file: the folder alone does not make an INF the product's.
                                     registry.writeString(kRecord, u"0001", u"C:\\Windows\\INF\\usb.inf");
                                     registry.writeString(kRecord, u"0002", u"C:\\Windows\\System32\\kernel32.inf");
                                 }},
                      UnsafeCase{"InfPathTraversal",
                                 [](InstalledMachine &machine, sim::RegistryStore &registry, sim::FileSystem &) {
                                     // Starts with "oem" like a published name. Appended to
                                     // C:\\Windows\\INF, the two \"..\" climb back to C:\\Windows
                                     // and the path ends at usbser.sys.
                                     registry.writeString(static_cast<UnsafeInput &>(machine).busDriverKey(),
                                                          u"InfPath", u"oem\\..\\..\\System32\\drivers\\usbser.sys");
                                 }},
                      UnsafeCase{"EmptyAndMalformedVidPidEntries",
                                 [](InstalledMachine &, sim::RegistryStore &registry, sim::FileSystem &) {
                                     // One entry is empty and the other has a vendor but no
                                     // product number; used as a pattern, either would match
                                     // devices of other makers.
                                     registry.writeString(kRecord, u"VIDPID0000", u"");
                                     registry.writeString(kRecord, u"VIDPID0001", u"04B4&");
                                 }},
                      UnsafeCase{"RecordNamingAnotherValue",
                                 [](InstalledMachine &machine, sim::RegistryStore &registry, sim::FileSystem &) {
                                     // Value names in this list are full registry paths. The data
                                     // equals what the settings hold now, 64 and 1, so a check
                                     // that the value is unchanged since the driver wrote it
                                     // passes, and the settings must be spared for not being the
                                     // product's.
                                     const std::u16string key = static_cast<UnsafeInput &>(machine).busDriverKey();
                                     registry.writeDword(key + u"\\SystemUpdates_NewValues",
                                                         std::u16string(kTcpip) + u"\\DefaultTTL", 64);
                                     registry.writeDword(
                                         key + u"\\SystemUpdates_NewValues",
                                         u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\UsbFlags\\"
                                         u"IgnoreHWSerNum04B40001",
                                         1);
                                 }}));

// A VID/PID entry that is empty would give the pattern "vid_": every USB
// device of every maker, and their driver keys, would go with it.
TEST_F(InstalledMachine, AnEmptyVidPidEntryLeavesOtherMakersDevices)
{
    ASSERT_TRUE(installed);
    // Gives the node a distinct object address; the same address is used below to detach it again.
    unsigned char fakePdo[64] = {};
    sim::DeviceTree &tree = machine.component<sim::DeviceTree>();
    sim::DeviceNode *node = nullptr;
    ASSERT_EQ(tree.createNode(reinterpret_cast<PDEVICE_OBJECT>(fakePdo), u"USB\\VID_04B4&PID_0001\\1", nullptr, &node),
              STATUS_SUCCESS);
    node->hardwareIds = {u"USB\\VID_04B4&PID_0001"};
    // Ties the node to the class key written next, whose InfPath looks like that of a published
    // package, so both would be swept up by too wide a pattern.
    node->driverKeyName = u"{36FC9E60-C465-11CF-8056-444553540000}\\0042";
    registry.writeString(std::u16string(kMachine) +
                             u"SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0042",
                         u"InfPath", u"oem9.inf");
    // Leaves the node in the tree without its device object, as for a device that was unplugged.
    tree.detachPdo(reinterpret_cast<PDEVICE_OBJECT>(fakePdo));
    registry.writeString(kRecord, u"VIDPID0000", u"");
    // A usable entry beside the empty one: skipping the bad entry must not stop the handset from
    // being removed.
    registry.writeString(kRecord, u"VIDPID0001", u"1B3C/0A25");

    run("-quiet");
    EXPECT_NE(tree.findByInstancePath(u"USB\\VID_04B4&PID_0001\\1"), nullptr);
    EXPECT_TRUE(
        registry.keyExists(std::u16string(kMachine) +
                           u"SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0042"));
    EXPECT_EQ(tree.findByInstancePath(u"USB\\VID_1B3C&PID_0A25\\358005800000001"), nullptr);
}

// Only the entry that names this very program is its own; another
// program's uninstaller of the same file name keeps its entry.
TEST_F(InstalledMachine, TheOwnUninstallEntryIsMatchedByTheWholePath)
{
    ASSERT_TRUE(installed);
    // The leading "!" sorts before the "{" of the product's own entry, so a search in name order
    // that stopped at a matching file name would take this one.
    const std::u16string other =
        std::u16string(kMachine) + u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\!Other";
    registry.writeString(other, u"UninstallString", u"C:\\Program Files\\Other Vendor\\TQ58Uninstall.exe");
    EXPECT_EQ(run("-quiet"), UNINSTALL_EXIT_RESTART_NEEDED);
    EXPECT_TRUE(registry.keyExists(other));
    EXPECT_FALSE(registry.keyExists(kOwnEntry));
}

TEST_F(InstalledMachine, AnInfStillUsedByADeviceIsNotRemoved)
{
    ASSERT_TRUE(installed);
    // Calls the setup function directly, without the uninstaller. Zero flags means no forced
    // deletion, so a package that a device still uses is refused.
    EXPECT_FALSE(SetupUninstallOEMInfA("oem0.inf", 0, nullptr));
    // Read straight after the failing call, since a later call may overwrite the last error.
    EXPECT_EQ(GetLastError(), ERROR_INF_IN_USE_BY_DEVICES);
    EXPECT_TRUE(files.exists("C:\\Windows\\INF\\oem0.inf"));
    // A package no device uses goes, with its twin: every package of the
    // product has a device of the handset, so one for a device that was
    // never plugged in is installed here.
    std::filesystem::path unused = std::filesystem::path(::testing::TempDir()) / "tq58_unused_package";
    std::filesystem::create_directories(unused);
    {
        std::ifstream in(std::filesystem::path(TQ58_INF_DIR) / "tq58mdm.inf");
        std::stringstream text;
        text << in.rdbuf();
        std::string inf = text.str();
        // Both strings are 8 characters long, so the replacement shifts nothing. It turns the
        // hardware IDs into ones no device has, and replaced text no longer matches, so the search
        // moves on.
        for (size_t at = inf.find("USB\\VID_"); at != std::string::npos; at = inf.find("USB\\VID_", at + 1))
            inf.replace(at, 8, "USB\\VXD_");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before installInf reads it.
        std::ofstream(unused / "unused.inf") << inf;
    }
    std::string published;
    // The package gets a new name when it is published, and removal needs that name, not
    // unused.inf.
    ASSERT_EQ(machine.component<sim::PnpManager>().installInf(unused / "unused.inf", &published), STATUS_SUCCESS);
    EXPECT_TRUE(SetupUninstallOEMInfA(published.c_str(), 0, nullptr));
    // Drops the four characters of ".inf", so oem0.inf would give oem0, the stem shared by the INF
    // and its .pnf twin.
    std::string stem = published.substr(0, published.size() - 4);
    EXPECT_FALSE(files.exists("C:\\Windows\\INF\\" + stem + ".inf"));
    EXPECT_FALSE(files.exists("C:\\Windows\\INF\\" + stem + ".pnf"));
    // Only a published name in the INF folder.
    EXPECT_FALSE(SetupUninstallOEMInfA("..\\System32\\drivers\\usbser.sys", 0, nullptr));
    // An INF in the right folder but without a published package's name is refused too.
    EXPECT_FALSE(SetupUninstallOEMInfA("usb.inf", 0, nullptr));
    EXPECT_TRUE(files.exists("C:\\Windows\\INF\\usb.inf"));
}

} // namespace
} // namespace tq58::test
