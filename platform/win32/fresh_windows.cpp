/*
 * Gives a simulated machine the folders and registry keys of a new Windows. layOutFreshWindows
 * reads the folder names, platform and architecture from Win32Settings, so these must be set
 * before it runs. What both families have is written on every run, and the platform test chooses
 * the rest.
 */
#include "win32/fresh_windows.h"

#include "kernel/file_system.h"
#include "kernel/machine.h"
#include "kernel/registry_store.h"
#include "win32/ansi_text.h"
#include "win32/win32_settings.h"

namespace tq58::sim::win32 {

namespace {

// The option makes missing parent keys too, so callers can name a deep path in one go. The key
// handed back is not needed and is dropped on return.
void createKey(RegistryStore &registry, const std::u16string &path)
{
    RegistryKeyPtr key;
    RegistryCreateOptions options;
    options.createIntermediateKeys = true;
    registry.createKey(nullptr, path, options, key);
}

const char16_t *const kMachine = u"\\Registry\\Machine\\";

} // namespace

void layOutFreshWindows(Machine &machine)
{
    const Win32Settings &settings = machine.component<Win32Settings>();
    FileSystem &files = machine.component<FileSystem>();
    RegistryStore &registry = machine.component<RegistryStore>();
    const std::string &windows = settings.windowsDirectory;
    bool nt = settings.isNtPlatform();

    files.createDirectories(settings.systemDirectory);
    files.createDirectories(windows + "\\INF");
    files.createDirectories("C:\\Program Files");
    if (nt) {
        files.createDirectories(windows + "\\System32\\drivers");
    } else {
        files.createDirectories(windows + "\\INF\\OTHER");
        files.createDirectories(windows + "\\SYSTEM\\IOSUBSYS");
        files.createDirectories(windows + "\\SYSTEM\\VMM32");
    }

    const std::u16string currentVersion = std::u16string(kMachine) + u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    // Creating this subkey also creates CurrentVersion above it, before the values below are
    // written there.
    createKey(registry, currentVersion + u"\\RunOnce");
    createKey(registry, currentVersion + u"\\Uninstall");
    registry.writeString(currentVersion, u"ProgramFilesDir", u"C:\\Program Files");
    // The second program folder belongs to 64-bit NT alone; with another architecture neither the
    // folder nor its value exists.
    if (nt && settings.nativeArchitecture == kArchitectureAmd64) {
        files.createDirectories("C:\\Program Files (x86)");
        registry.writeString(currentVersion, u"ProgramFilesDir (x86)", u"C:\\Program Files (x86)");
    }
    registry.writeString(currentVersion, u"SystemRoot", ansiToWide(windows));
    // Made for both families; on NT this is the key that holds PendingFileRenameOperations.
    createKey(registry, std::u16string(kMachine) + u"SYSTEM\\CurrentControlSet\\Control\\Session Manager");
    if (!nt) {
        for (const char16_t *enumerator : {u"Root", u"PCI", u"USB", u"SW"})
            createKey(registry, std::u16string(kMachine) + u"Enum\\" + enumerator);
        createKey(registry, std::u16string(kMachine) + u"System\\CurrentControlSet\\Services\\Class");
        // The Windows 9x TCP/IP stack keeps its settings here.
        createKey(registry, std::u16string(kMachine) + u"System\\CurrentControlSet\\Services\\VxD\\MSTCP");
        createKey(registry, currentVersion + u"\\Setup\\SetupX\\INF\\OEM Name");
    }
}

} // namespace tq58::sim::win32
