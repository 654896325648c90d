// A freshly installed Windows on the simulated machine, as the settings'
// version describes it: its folders in the file system and the registry
// keys and values programs expect (the program folders, RunOnce, the list
// of installed software). The Windows 9x family gets that family's layout
// (Enum enumerators, Services\Class, the setup's OEM INF names, inf\other).
#pragma once

namespace tq58::sim {

class Machine;

namespace win32 {

// Lays out the Windows of the machine's Win32Settings.
void layOutFreshWindows(Machine &machine);

} // namespace win32
} // namespace tq58::sim
