/*
 * Sets up a simulated machine with the product's driver installed, runs the uninstaller's entry
 * point inside it and checks what the run leaves behind. The references to settings, user
 * interface and registry point into the machine's own components, so whatever a test changes
 * through them is what the program then sees. A test makes its changes first, then calls run,
 * which passes WinMain to runEntry, and afterwards looks at the registry or the recorded boxes.
 * Each run also has to end without leaked heap blocks or handles and with the instance mutex as it
 * was before.
 */
#include "uninstall_fixture.h"

#include "kernel/wide_text.h"

int WinMain(HINSTANCE__ *, HINSTANCE__ *, char *, int);

namespace tq58::test {

namespace {

const char16_t *const kUsbClassKey =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}";
// The binary form of kProductGuid, used as the interface class of the connected handset.
const GUID kProductInterfaceClass = {0x2430A4AC, 0x857D, 0x4a0e, {0x86, 0x50, 0x6D, 0x08, 0x80, 0xE1, 0x53, 0x88}};

} // namespace

std::string cp932(const char *utf8) { return sim::win32::utf8ToAnsi(utf8); }

// The references can be bound here because the class declares machine before them, and members are
// constructed in the order of declaration.
UninstallMachine::UninstallMachine()
    : settings(machine.component<sim::win32::Win32Settings>()),
      ui(machine.component<sim::win32::UserInterface>()), registry(machine.component<sim::RegistryStore>())
{
    sim::RegistryKeyPtr key;
    sim::RegistryCreateOptions options;
    options.createIntermediateKeys = true;
    registry.createKey(nullptr, kRunOnceKey, options, key);
    registry.writeString(std::u16string(kUsbClassKey) + u"\\0003", u"MatchingDeviceId",
                         u"usb\\vid_1b3c&pid_0a25");
}

// Call this before the run. It only adds the Services key; the class key written by the
// constructor stays where it is.
void UninstallMachine::useWindows(int code)
{
    settings.applyPreset(sim::win32::windowsPresetForCode(code));
    // Windows 9x keeps the USB class under Services.
    if (code >= 3 && code <= 5)
        registry.writeString(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Class\\USB\\0001",
                             u"MatchingDeviceId", u"USB\\VID_1B3C&PID_0A25");
}

void UninstallMachine::removeInstalledDriver()
{
    sim::RegistryKeyPtr key;
    // An ASSERT only leaves this helper, not the calling test. A second call fails here, because
    // the key is already gone.
    ASSERT_EQ(registry.openKey(nullptr, std::u16string(kUsbClassKey) + u"\\0003", key), STATUS_SUCCESS);
    ASSERT_EQ(registry.deleteKeyTree(key), STATUS_SUCCESS);
}

void UninstallMachine::connectHandset()
{
    // The handset stays present until the fixture is destroyed. handset_ is declared after
    // machine, so it goes first, while the machine it refers to still exists.
    handset_ = std::make_unique<sim::win32::PresentDeviceStandIn>(machine, u"USB\\VID_1B3C&PID_0A25\\6&1&0&1",
                                                                  kProductInterfaceClass);
    ASSERT_TRUE(handset_->present()) << std::hex << handset_->status();
}

int UninstallMachine::runEntry(int (*entry)(HINSTANCE__ *, HINSTANCE__ *, char *, int), const std::string &switches)
{
    sim::win32::ProgramImage image;
    image.modulePath = modulePath;
    image.entry = entry;
    image.resourceScript = TQ58_UNINSTALL_RESOURCE_SCRIPT;
    // A test may hold the product's mutex itself to act as a running instance, so the state after
    // the run is compared with this one and not with false.
    bool guardBefore = machine.component<sim::win32::NamedObjects>().mutexExists(kProductGuid);
    sim::win32::ProgramRun result = sim::win32::runWin32Program(machine, image, switches);
    EXPECT_EQ(result.leakedHeapBlocks, 0u);
    EXPECT_EQ(result.leakedHandles, 0u);
    EXPECT_TRUE(ui.scriptProblems().empty()) << ui.scriptProblems().front();
    // The instance guard goes with the run.
    EXPECT_EQ(machine.component<sim::win32::NamedObjects>().mutexExists(kProductGuid), guardBefore);
    return result.exitCode;
}

int UninstallMachine::run(const std::string &switches) { return runEntry(&WinMain, switches); }

bool UninstallMachine::runOnceRegistered(std::string *data) const
{
    sim::RegistryValue value;
    if (registry.readValue(kRunOnceKey, u"TQ58Uninstall.exe", value) != STATUS_SUCCESS)
        return false;
    EXPECT_EQ(value.type, 1u /* REG_SZ */);
    if (data != nullptr) {
        std::u16string text;
        // Joins little-endian byte pairs into UTF-16 units; the bound index + 1 leaves out an odd
        // last byte.
        for (std::size_t index = 0; index + 1 < value.data.size(); index += 2)
            text.push_back(static_cast<char16_t>(value.data[index] | (value.data[index + 1] << 8)));
        *data = sim::wide::toUtf8(text);
    }
    return true;
}

} // namespace tq58::test
