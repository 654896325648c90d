// The one description of the product that the uninstaller works from.
#pragma once

#include "uninstall_context.h"

// Written only by WinMain (the dialog ids) before the run starts.
extern ProductDescriptor Tq58Product;
