// A Windows 7 x64 machine on which the Orvo K5 driver set was installed and
// used: the four driver packages installed by the PnP manager, the handset
// plugged in and out again (its device nodes, oemN.inf/.pnf, service keys and
// driver files stay), the installer's folder, Uninstall entry and install
// record, the bus driver's system fixes with their record, and a USB
// serial-number flag. Beside it stand another program's things that an
// uninstall must leave alone.
#pragma once

#include <string>

namespace tq58::sim {
class Machine;
}

namespace tq58::tools {

struct InstalledProduct {
    std::string installFolder = "C:\\Program Files\\TQ\\Orvo K5";
    std::string createdFolder = "C:\\Program Files\\TQ";
    std::string uninstaller = "C:\\Program Files\\TQ\\Orvo K5\\TQ58Uninstall.exe";
    std::string busDriverKey; // "{36FC9E60-...}\NNNN" of the handset's bus device
    // False: the handset stays plugged in (its device node present).
    bool unplugHandset = true;
};

// Lays the installation out on a fresh machine of an NT Windows code of the
// uninstaller's version table. False (with the reason) when the machine
// refused a step.
bool InstallProductOn(sim::Machine &machine, const std::string &infFolder, int windowsCode, InstalledProduct &product,
                      std::string &problem);

// The registry and the file system as lines, for before-and-after
// comparisons.
std::string DescribeMachineState(sim::Machine &machine);
// The lines that went and came between two descriptions ("- ..." and "+ ...").
std::string DifferenceOf(const std::string &before, const std::string &after);

} // namespace tq58::tools
