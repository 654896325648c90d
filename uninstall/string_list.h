// StringNode and RegistryValueItem lists, and the release of a run's lists.
#pragma once

#include "uninstall_context.h"

// Pushes a zero-filled node holding `text` at the head of the list. False
// when memory runs out or the text does not fit a node (nothing is pushed).
BOOL PushStringNode(StringNode **head, const char *text);
void FreeStringList(StringNode **head);
LONG CountStringNodes(const StringNode *head);
void FreeRegistryValueList(RegistryValueItem **head);

// Releases every list of the context after the run.
void FreeUninstallLists(UninstallContext *context);
