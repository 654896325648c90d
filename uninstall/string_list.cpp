/*
 * Builds, counts and frees singly linked lists whose nodes come from the process heap and belong
 * to the list, including all the lists of a context.
 */
#include "string_list.h"

BOOL PushStringNode(StringNode **Head, const char *Text)
{
    size_t length = strlen(Text);
    // The terminator needs a byte as well, so 1023 characters is the longest text a node of 1024
    // takes.
    if (length >= sizeof(((StringNode *)0)->Text)) {
        return FALSE;
    }
    // The zero fill supplies the terminator, as the copy below leaves it out.
    StringNode *node = (StringNode *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(StringNode));
    if (node == NULL) {
        return FALSE;
    }
    memcpy(node->Text, Text, length);
    node->Next = *Head;
    *Head = node;
    return TRUE;
}

void FreeStringList(StringNode **Head)
{
    StringNode *node = *Head;
    while (node != NULL) {
        // The link is read before the node is freed. Setting the head to NULL afterwards lets the
        // same list be released again or reused.
        StringNode *next = node->Next;
        HeapFree(GetProcessHeap(), 0, node);
        node = next;
    }
    *Head = NULL;
}

LONG CountStringNodes(const StringNode *Head)
{
    LONG count = 0;
    for (; Head != NULL; Head = Head->Next) {
        ++count;
    }
    return count;
}

void FreeRegistryValueList(RegistryValueItem **Head)
{
    RegistryValueItem *item = *Head;
    while (item != NULL) {
        RegistryValueItem *next = item->Next;
        HeapFree(GetProcessHeap(), 0, item);
        item = next;
    }
    *Head = NULL;
}

void FreeUninstallLists(UninstallContext *Context)
{
    FreeStringList(&Context->VidPidList);
    FreeStringList(&Context->HardwareIdList);
    FreeStringList(&Context->Win9xDriverKeyList);
    FreeStringList(&Context->FileList);
    FreeStringList(&Context->KeyList);
    FreeRegistryValueList(&Context->ValueList);
    FreeStringList(&Context->NtDriverKeyList);
}
