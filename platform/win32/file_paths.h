// What the Win32 file routines share with the restart of the machine: full
// names as Windows forms them, and the list of deletions at restart.
#pragma once

#include <string>
#include <string_view>

namespace tq58::sim::win32 {

// The full name of a file name given to a Win32 routine, or empty when it is
// none the simulated machine knows (device and UNC names).
std::string fullWin32Path(std::string_view name);

// Adds a deletion at the next restart to PendingFileRenameOperations.
void schedulePendingDeletion(const std::string &fullPath);

} // namespace tq58::sim::win32
