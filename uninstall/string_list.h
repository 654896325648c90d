// StringNode and RegistryValueItem lists, and the release of a run's lists.
#pragma once

#include "uninstall_context.h"

// Pushes a zero-filled node holding `Text` at the head of the list. False
// when memory runs out or the text does not fit a node (nothing is pushed).
BOOL PushStringNode(StringNode **Head, const char *Text);
void FreeStringList(StringNode **Head);
LONG CountStringNodes(const StringNode *Head);
void FreeRegistryValueList(RegistryValueItem **Head);

// Releases every list of the context after the run.
void FreeUninstallLists(UninstallContext *Context);
