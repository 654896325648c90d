// Driver packages installed on the machine: each INF is published under the
// next free oemN.inf name, with its precompiled twin oemN.pnf, and the
// driver files it lists are placed in the drivers folder.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "kernel/file_system.h"
#include "kernel/pnp_internal.h"

namespace tq58::sim {

namespace {

// Replaces bytes only once the file has opened, so a false result from a failed open leaves the
// caller's string as it was. Binary mode keeps line ends and UTF-16 text byte for byte, which
// installInf needs for its comparison with a published copy. An empty file is a success with an
// empty string.
bool readFile(const std::filesystem::path &path, std::string &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFile(const std::filesystem::path &path, std::string_view bytes)
{
    // The result of creating the folders is not tested: if the folder is still missing, the open
    // below fails, the write does nothing and the function returns false.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Driver file names from [SourceDisksFiles]: plain names only, so that an
// INF cannot place a file outside the drivers folder.
bool plainFileName(std::string_view name)
{
    // Separators and the colon are refused anywhere in the name, so "..\x.sys", "sub/x.sys" and
    // "C:x.sys" all fail while "x.sys" passes. An empty name fails too, which lets callers pass
    // one for a line that names nothing.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    return name.find_first_of("\\/:") == std::string_view::npos;
}

}  // namespace

// Checks and parses the INF first, then looks for an earlier installation, picks a free number,
// and writes the files to the simulated file system and, when systemRoot is set, to the host
// folder as well. The package joins infs only at the end, so a return before that leaves the list
// unchanged.
NTSTATUS PnpManager::State::installInf(const std::filesystem::path &path, std::string *publishedName,
                                       inf::InfError *error)
{
    // With a stand-by error object, the code below can fill and read err even when the caller
    // passed null.
    inf::InfError localError;
    inf::InfError &err = error != nullptr ? *error : localError;
    std::string bytes;
    inf::InfLimits limits;
    std::error_code ec;
    // The size is taken before reading, so an oversized file is refused without being loaded into
    // memory.
    std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        err = {inf::InfErrorKind::CannotRead, 0};
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (size > limits.maxFileBytes) {
        err = {inf::InfErrorKind::FileTooLarge, 0};
        return STATUS_INVALID_PARAMETER;
    }
    if (!readFile(path, bytes)) {
        err = {inf::InfErrorKind::CannotRead, 0};
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::optional<inf::InfFile> file = inf::InfFile::parse(bytes, &err, limits);
    if (!file) {
        report(path.filename().string() + ": " + std::string(inf::describe(err.kind)) + " at line " +
               std::to_string(err.line));
        return STATUS_INVALID_PARAMETER;
    }
    if (!file->isWin4Style() || file->section("Manufacturer") == nullptr) {
        report(path.filename().string() + ": not a Windows NT driver package");
        return STATUS_INVALID_PARAMETER;
    }

    // The same package installed again keeps its published name.
    for (const auto &package : infs) {
        // installedPath is set only when there is a systemRoot; without one, the original path
        // alone decides whether the package is already installed.
        std::string existing;
        if (package->originalPath == path ||
            (!package->installedPath.empty() && readFile(package->installedPath, existing) && existing == bytes)) {
            if (publishedName != nullptr) *publishedName = package->publishedName;
            return STATUS_SUCCESS;
        }
    }

    unsigned number = 0;
    // A number is taken if a listed package, the simulated INF folder or the host INF folder has
    // it. Checking the folders as well keeps an INF that is not in infs from being overwritten.
    // The search starts at 0 and fills gaps: with oem0.inf and oem2.inf present, the new package
    // becomes oem1.inf.
    auto taken = [&](unsigned n) {
        std::string name = "oem" + std::to_string(n) + ".inf";
        for (const auto &package : infs)
            if (inf::equalsNoCase(package->publishedName, name)) return true;
        if (machine.component<FileSystem>().exists(std::string(PnpManager::kInfFolder) + "\\" + name)) return true;
        return !systemRoot.empty() && std::filesystem::exists(systemRoot / "Windows" / "INF" / name, ec);
    };
    while (taken(number)) ++number;

    auto package = std::make_unique<InstalledInfPackage>();
    package->publishedName = "oem" + std::to_string(number) + ".inf";
    package->originalPath = path;
    package->file = std::move(*file);
    // The twin must share the INF's number, because uninstallInf finds it by swapping the
    // extension.
    const std::string pnfName = "oem" + std::to_string(number) + ".pnf";
    const std::string pnfContent = "PNF\r\n" + path.filename().string() + "\r\n";
    FileSystem &files = machine.component<FileSystem>();
    const std::string infFolder = PnpManager::kInfFolder;
    files.writeFile(infFolder + "\\" + package->publishedName, bytes);
    // The system keeps a precompiled form beside each INF.
    files.writeFile(infFolder + "\\" + pnfName, pnfContent);
    if (const inf::InfSection *driverFiles = package->file.section("SourceDisksFiles")) {
        for (const inf::InfLine &line : driverFiles->lines) {
            // A line such as "x.sys = 1" names the file in its key; a line without "=" names it in
            // its first field. A line with neither gives an empty name, which plainFileName
            // refuses.
            std::string name = line.hasKey ? line.key : (line.fields.empty() ? "" : line.fields[0]);
            if (!plainFileName(name)) continue;
            std::string content;
            // Driver images are looked for beside the original INF; one that cannot be read gets a
            // placeholder text, so the listed file still exists after installation.
            if (!readFile(path.parent_path() / name, content)) content = "simulated driver image " + name + "\r\n";
            files.writeFile(std::string(PnpManager::kDriversFolder) + "\\" + name, content);
        }
    }
    // The same set of files goes to the host folder under systemRoot. Of these writes only the
    // INF's own can fail the installation; the results of the others are ignored.
    if (!systemRoot.empty()) {
        std::filesystem::path infFolder = systemRoot / "Windows" / "INF";
        package->installedPath = infFolder / package->publishedName;
        if (!writeFile(package->installedPath, bytes)) return STATUS_UNSUCCESSFUL;
        // The system keeps a precompiled form beside each INF.
        writeFile(infFolder / pnfName, pnfContent);
        std::filesystem::path drivers = systemRoot / "Windows" / "System32" / "drivers";
        if (const inf::InfSection *files = package->file.section("SourceDisksFiles")) {
            for (const inf::InfLine &line : files->lines) {
                std::string name = line.hasKey ? line.key : (line.fields.empty() ? "" : line.fields[0]);
                if (!plainFileName(name)) {
                    report(package->publishedName + ": driver file " + name + " refused");
                    continue;
                }
                std::string content;
                if (!readFile(path.parent_path() / name, content))
                    content = "simulated driver image " + name + "\r\n";
                writeFile(drivers / name, content);
            }
        }
    }
    // The name has to be copied out before the move below, which leaves package null.
    if (publishedName != nullptr) *publishedName = package->publishedName;
    infs.push_back(std::move(package));
    return STATUS_SUCCESS;
}

// Looks through each Control\Class\class\instance key for an InfPath value equal to the name,
// ignoring case. Keys that cannot be opened and instances without InfPath are skipped, and a
// missing Class key means that nothing uses the INF.
bool PnpManager::State::infInUse(std::string_view publishedName) const
{
    RegistryKeyPtr classes;
    if (!NT_SUCCESS(registry->openKey(nullptr, controlSetPath(u"Control\\Class"), classes))) return false;
    std::u16string className;
    for (std::size_t c = 0; NT_SUCCESS(registry->enumerateSubkey(classes, c, className)); ++c) {
        RegistryKeyPtr classKey;
        if (!NT_SUCCESS(registry->openKey(classes, className, classKey))) continue;
        std::u16string instance;
        for (std::size_t i = 0; NT_SUCCESS(registry->enumerateSubkey(classKey, i, instance)); ++i) {
            RegistryKeyPtr driverKey;
            RegistryValue infPath;
            if (!NT_SUCCESS(registry->openKey(classKey, instance, driverKey)) ||
                !NT_SUCCESS(registry->queryValue(driverKey, u"InfPath", infPath)))
                continue;
            std::string name;
            // The value holds UTF-16 text, low byte first: bytes 0x6F 0x00 give 'o'. The bound b +
            // 1 ignores an odd last byte, and the loop ends at the terminator or at the end of the
            // data if there is none.
            for (std::size_t b = 0; b + 1 < infPath.data.size(); b += 2) {
                char16_t ch = static_cast<char16_t>(infPath.data[b] | (infPath.data[b + 1] << 8));
                if (ch == 0) break;
                name.push_back(static_cast<char>(ch));
            }
            if (inf::equalsNoCase(name, publishedName)) return true;
        }
    }
    return false;
}

NTSTATUS PnpManager::State::uninstallInf(std::string_view publishedName, bool force)
{
    auto found = std::find_if(infs.begin(), infs.end(), [&](const auto &package) {
        return inf::equalsNoCase(package->publishedName, publishedName);
    });
    FileSystem &files = machine.component<FileSystem>();
    const std::string infPath = std::string(PnpManager::kInfFolder) + "\\" + std::string(publishedName);
    // An INF that exists only in the simulated file system, with no entry in infs, can still be
    // uninstalled.
    if (found == infs.end() && !files.exists(infPath)) return STATUS_OBJECT_NAME_NOT_FOUND;
    // This test comes before the first deletion, so a busy result leaves everything in place;
    // force skips it.
    if (!force && infInUse(publishedName)) return STATUS_DEVICE_BUSY;
    // Drops the four characters of ".inf", so "oem3.inf" leads to "oem3.pnf".
    std::string pnfPath = infPath.substr(0, infPath.size() - 4) + ".pnf";
    files.deleteFile(infPath);
    files.deleteFile(pnfPath);
    if (found != infs.end()) {
        std::error_code ec;
        if (!(*found)->installedPath.empty()) {
            std::filesystem::remove((*found)->installedPath, ec);
            // A copy is needed because replace_extension changes the path it is called on.
            std::filesystem::path pnf = (*found)->installedPath;
            std::filesystem::remove(pnf.replace_extension(".pnf"), ec);
        }
        // Erasing destroys the package and invalidates found, so it comes after the last use of
        // installedPath. Driver files placed by the installation are not removed.
        infs.erase(found);
    }
    return STATUS_SUCCESS;
}

}  // namespace tq58::sim
