// `tq58sim uninstall`: hands over to the uninstaller's command.
#include <cstdio>

#include "simulator_options.h"

#if HAVE_TQ58_UNINSTALL
#include "uninstall_command.h"
#endif

namespace tq58::tools {

int runUninstallSubcommand(int argc, char **argv)
{
#if HAVE_TQ58_UNINSTALL
    return RunUninstallCommand(argc, argv);
#else
    (void)argc;
    (void)argv;
    std::fprintf(stderr, "tq58sim: this build has no uninstaller\n");
    return 1;
#endif
}

} // namespace tq58::tools
