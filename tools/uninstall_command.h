// `tq58sim uninstall [OPTIONS] [SWITCH...]`: runs TQ58Uninstall on a freshly
// booted simulated machine and returns its exit code. argv[0] is the
// subcommand's own name; see RunUninstallCommand's --help for the options.
#pragma once

#include <string>

namespace tq58::sim {
class Machine;
}

int RunUninstallCommand(int argc, char **argv);

// The exit code of a usage error of the command itself: none the
// uninstaller returns, so a script tells a typo from a result.
inline constexpr int kUsageErrorExitCode = 64;

// Where an installed uninstaller lives.
inline constexpr const char *kUninstallerModulePath = "C:\\Program Files\\TQ\\Orvo K5\\TQ58Uninstall.exe";

// Sets the machine up as the Windows of windowsCode (a code of the
// uninstaller's version table) as freshly installed, with its RunOnce key.
void PrepareWindowsForUninstaller(tq58::sim::Machine &machine, int windowsCode);

// Runs TQ58Uninstall with switches on a machine already set up, printing each
// message box, dialog change and restart prompt with the answer it got.
// Returns the program's exit code.
int RunUninstallerOn(tq58::sim::Machine &machine, const std::string &switches, const std::string &modulePath);
