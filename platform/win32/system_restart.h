// A restart of the simulated Windows: every process has ended, the
// deletions and renames that waited for the restart are carried out (NT's
// PendingFileRenameOperations, Windows 9x's wininit.ini), and the RunOnce
// commands run once, each deleted before it runs.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tq58::sim {

class Machine;

namespace win32 {

struct RestartReport {
    // What the restart did, one line each ("deleted C:\...", "ran ...").
    std::vector<std::string> actions;
};

// Runs a RunOnce command line; returns false when no program of the machine
// answers to it (the restart reports it and goes on).
using RunOnceRunner = std::function<bool(const std::string &commandLine)>;

RestartReport restartWindows(Machine &machine, const RunOnceRunner &runCommand);

// What waits for the restart in PendingFileRenameOperations, in order: the
// file and its new name, empty for a deletion.
std::vector<std::pair<std::string, std::string>> pendingRenames(Machine &machine);

} // namespace win32
} // namespace tq58::sim
