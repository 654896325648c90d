/*
 * Carries out the work that waits for a restart and returns a report of what happened.
 * restartWindows releases the file system, then applies the registry's pending renames, the
 * wininit.ini lines and the RunOnce commands, in that order. The three steps share the Machine,
 * from which they take the registry and files, and one RestartReport, to which they append a line
 * per entry. A failed entry is reported and the next one is still tried. Each source of work is
 * removed once used, so a second restart does not repeat it.
 */
#include "win32/system_restart.h"

#include "kernel/file_system.h"
#include "kernel/machine.h"
#include "kernel/registry_store.h"
#include "win32/ansi_text.h"
#include "win32/file_paths.h"
#include "win32/ini_text.h"
#include "win32/win32_settings.h"

namespace tq58::sim::win32 {

namespace {

const char16_t *const kSessionManager = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char16_t *const kRunOnce = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Splits little-endian UTF-16 data at its zero units. Empty strings are kept, because
// pendingRenames pairs strings by position and an empty target means a deletion. The bytes 41 00
// 00 00 00 00 give "A" and "". A tail without a closing zero and an odd last byte are dropped.
std::vector<std::u16string> multiString(const RegistryValue &value)
{
    std::vector<std::u16string> strings;
    std::u16string current;
    for (std::size_t index = 0; index + 1 < value.data.size(); index += 2) {
        char16_t c = static_cast<char16_t>(value.data[index] | (value.data[index + 1] << 8));
        if (c == 0) {
            strings.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    return strings;
}

// Looks the path up first to choose between removing a directory and deleting a file. A path with
// no entry keeps the preset error and is reported as a failed deletion.
void deleteEntry(FileSystem &files, const std::string &path, RestartReport &report)
{
    std::optional<FileEntry> entry = files.entry(path);
    uint32_t error = kFileErrorNotFound;
    if (entry)
        error = entry->attributes & kFileAttributeDirectory ? files.removeDirectory(path) : files.deleteFile(path);
    report.actions.push_back((error == kFileErrorNone ? "deleted " : "could not delete ") + path +
                             (error == kFileErrorNone ? "" : " (error " + std::to_string(error) + ")"));
}

void runPendingRenames(Machine &machine, RestartReport &report)
{
    RegistryStore &registry = machine.component<RegistryStore>();
    FileSystem &files = machine.component<FileSystem>();
    for (const auto &[source, target] : pendingRenames(machine)) {
        if (target.empty()) {
            deleteEntry(files, source, report);
        } else {
            uint32_t error = files.move(source, target);
            report.actions.push_back((error == kFileErrorNone ? "moved " : "could not move ") + source + " to " +
                                     target);
        }
    }
    // The value goes even when some moves failed, so those are not tried again at the next
    // restart.
    RegistryKeyPtr key;
    if (registry.openKey(nullptr, kSessionManager, key) == STATUS_SUCCESS)
        registry.deleteValue(key, u"PendingFileRenameOperations");
}

// Windows 9x: "[rename]" lines "target=source", "NUL=source" deleting.
void runWininit(Machine &machine, RestartReport &report)
{
    FileSystem &files = machine.component<FileSystem>();
    const std::string wininit = machine.component<Win32Settings>().windowsDirectory + "\\wininit.ini";
    std::optional<std::string> text = files.readFile(wininit);
    if (!text)
        return;
    // The new name stands on the left: "C:\NEW.DLL=C:\TEMP\A.TMP" moves C:\TEMP\A.TMP to
    // C:\NEW.DLL. The target is compared with NUL before it is made a full path, since only the
    // bare word asks for a deletion.
    for (const auto &[target, source] : IniText::parse(*text).lines("rename")) {
        std::string from = fullWin32Path(source);
        if (target == "NUL" || target == "nul") {
            deleteEntry(files, from, report);
        } else {
            uint32_t error = files.move(from, fullWin32Path(target));
            report.actions.push_back((error == kFileErrorNone ? "moved " : "could not move ") + from + " to " + target);
        }
    }
    files.deleteFile(wininit);
}

void runRunOnce(Machine &machine, const RunOnceRunner &runCommand, RestartReport &report)
{
    RegistryStore &registry = machine.component<RegistryStore>();
    RegistryKeyPtr key;
    if (registry.openKey(nullptr, kRunOnce, key) != STATUS_SUCCESS)
        return;
    // The values are collected before any is handled, because deleting entries during an
    // enumeration by index could make it skip some.
    std::vector<RegistryValue> values;
    RegistryValue value;
    for (std::size_t index = 0; registry.enumerateValue(key, index, value) == STATUS_SUCCESS; ++index)
        values.push_back(value);
    for (const RegistryValue &entry : values) {
        registry.deleteValue(key, entry.name);
        std::u16string wide;
        // Unlike multiString, this accepts text without a closing zero and stops at the first zero
        // it meets.
        for (std::size_t index = 0; index + 1 < entry.data.size(); index += 2) {
            char16_t c = static_cast<char16_t>(entry.data[index] | (entry.data[index + 1] << 8));
            if (c == 0)
                break;
            wide.push_back(c);
        }
        std::string command = wideToAnsi(wide);
        // The shell's own folder removal of the Windows 9x restart list.
        const std::string rmdir = "\\COMMAND.COM /C RMDIR ";
        // For "C:\WINDOWS\COMMAND.COM /C RMDIR C:\OLD" the rest after the match is C:\OLD, which
        // is removed here without asking runCommand. The match is case-sensitive.
        std::size_t at = command.find(rmdir);
        if (at != std::string::npos) {
            deleteEntry(machine.component<FileSystem>(), fullWin32Path(command.substr(at + rmdir.size())), report);
            continue;
        }
        // An empty runCommand is allowed; the command is then reported as having no program.
        bool ran = runCommand && runCommand(command);
        report.actions.push_back((ran ? "ran " : "no program for ") + command);
    }
}

} // namespace

std::vector<std::pair<std::string, std::string>> pendingRenames(Machine &machine)
{
    std::vector<std::pair<std::string, std::string>> renames;
    RegistryValue value;
    if (machine.component<RegistryStore>().readValue(kSessionManager, u"PendingFileRenameOperations", value) !=
        STATUS_SUCCESS)
        return renames;
    auto withoutPrefix = [](std::string name) {
        if (name.rfind("!", 0) == 0)
            name = name.substr(1);
        return name.rfind("\\??\\", 0) == 0 ? name.substr(4) : name;
    };
    std::vector<std::u16string> strings = multiString(value);
    // A last source without a partner is left out.
    for (std::size_t index = 0; index + 1 < strings.size(); index += 2)
        renames.emplace_back(withoutPrefix(wideToAnsi(strings[index])), withoutPrefix(wideToAnsi(strings[index + 1])));
    return renames;
}

RestartReport restartWindows(Machine &machine, const RunOnceRunner &runCommand)
{
    RestartReport report;
    // The order matters: the file work comes before the RunOnce commands, so these find the files
    // already moved or deleted.
    machine.component<FileSystem>().releaseAll();
    runPendingRenames(machine, report);
    runWininit(machine, report);
    runRunOnce(machine, runCommand, report);
    return report;
}

} // namespace tq58::sim::win32
