// The uninstaller's run: from the single-instance guard to the exit code.
#pragma once

#include "uninstall_context.h"

#define UNINSTALL_COMMAND_LINE_CHARS 1024
#define UNINSTALL_MESSAGE_CHARS 1024
#define DEFAULT_FAILURE_TEXT "Software was not uninstalled successfully"
#define DEFAULT_FAILURE_CAPTION "Uninstall"

// One run of the program; returns the process exit code. The previous
// instance and the show state are not used.
int RunUninstall(ProductDescriptor *Descriptor, HINSTANCE Instance, HINSTANCE PreviousInstance, LPSTR CommandLine,
                 int ShowState);
