// `tq58sim uninstall [OPTIONS] [SWITCH...]`: runs TQ58Uninstall on a freshly
// booted simulated machine and returns its exit code. argv[0] is the
// subcommand's own name; see RunUninstallCommand's --help for the options.
#pragma once

int RunUninstallCommand(int argc, char **argv);
