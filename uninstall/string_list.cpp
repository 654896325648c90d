#include "string_list.h"

BOOL PushStringNode(StringNode **head, const char *text)
{
    size_t length = strlen(text);
    if (length >= sizeof(((StringNode *)0)->Text))
        return FALSE;
    StringNode *node = (StringNode *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(StringNode));
    if (node == NULL)
        return FALSE;
    memcpy(node->Text, text, length);
    node->Next = *head;
    *head = node;
    return TRUE;
}

void FreeStringList(StringNode **head)
{
    StringNode *node = *head;
    while (node != NULL) {
        StringNode *next = node->Next;
        HeapFree(GetProcessHeap(), 0, node);
        node = next;
    }
    *head = NULL;
}

LONG CountStringNodes(const StringNode *head)
{
    LONG count = 0;
    for (; head != NULL; head = head->Next)
        ++count;
    return count;
}

void FreeRegistryValueList(RegistryValueItem **head)
{
    RegistryValueItem *item = *head;
    while (item != NULL) {
        RegistryValueItem *next = item->Next;
        HeapFree(GetProcessHeap(), 0, item);
        item = next;
    }
    *head = NULL;
}

void FreeUninstallLists(UninstallContext *context)
{
    FreeStringList(&context->VidPidList);
    FreeStringList(&context->HardwareIdList);
    FreeStringList(&context->Win9xDriverKeyList);
    FreeStringList(&context->FileList);
    FreeStringList(&context->KeyList);
    FreeRegistryValueList(&context->ValueList);
    FreeStringList(&context->NtDriverKeyList);
}
