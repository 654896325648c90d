#include "gathering.h"

#include "string_list.h"

static void PushEveryText(StringNode **head, TextList texts)
{
    if (texts == NULL)
        return;
    for (; *texts != NULL; ++texts)
        PushStringNode(head, *texts);
}

// Interim form: the own Uninstall entry, the install record, the driver files,
// the extra keys and the device, service and INF searches are not built yet.
// This learns the folders and the program's own path, and lists the product's
// default VID/PID entries and hardware-ID substrings, which is what the main
// flow needs (the deferred run and the installed-driver check).
LONG CollectUninstallItems(UninstallContext *context)
{
    const ProductDescriptor *product = context->Product;

    UINT folderChars = GetWindowsDirectoryA(context->WindowsFolder, MAX_PATH);
    if (folderChars == 0 || folderChars >= MAX_PATH)
        context->WindowsFolder[0] = '\0';
    // A path cut to fit the buffer names another file: keep none rather than
    // a wrong one.
    DWORD moduleChars = GetModuleFileNameA(NULL, context->ModulePath, MAX_PATH);
    if (moduleChars == 0 || moduleChars >= MAX_PATH)
        context->ModulePath[0] = '\0';

    if (context->VidPidList == NULL)
        PushEveryText(&context->VidPidList, product->DefaultVidPids);
    PushEveryText(&context->HardwareIdList, product->HardwareIdSubstrings);
    return 0;
}
