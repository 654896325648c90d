#include "path_checks.h"

#include "text_utilities.h"
#include "windows_version.h"

BOOL IsPlainFileName(const char *name)
{
    if (name == NULL || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return FALSE;
    for (const char *c = name; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '/' || *c == ':' || (unsigned char)*c < 0x20)
            return FALSE;
    }
    return TRUE;
}

BOOL IsPublishedInfName(const char *name)
{
    if (name == NULL || !StartsWithIgnoringCase(name, "oem"))
        return FALSE;
    const char *digits = name + 3;
    const char *c = digits;
    while (*c >= '0' && *c <= '9')
        ++c;
    return c != digits && EqualsIgnoringCase(c, ".inf");
}

BOOL IsAbsoluteLocalPath(const char *path)
{
    if (path == NULL || !((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) ||
        path[1] != ':' || path[2] != '\\')
        return FALSE;
    const char *component = path + 3;
    for (;;) {
        const char *end = strchr(component, '\\');
        size_t length = end != NULL ? (size_t)(end - component) : strlen(component);
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.'))
            return FALSE;
        for (size_t index = 0; index < length; ++index) {
            if (component[index] == '/' || component[index] == ':' || (unsigned char)component[index] < 0x20)
                return FALSE;
        }
        if (end == NULL)
            return TRUE;
        component = end + 1;
    }
}

BOOL IsSameOrBelow(const char *path, const char *folder)
{
    size_t length = strlen(folder);
    if (length == 0 || strlen(path) < length)
        return FALSE;
    for (size_t index = 0; index < length; ++index) {
        if (LowerAscii(path[index]) != LowerAscii(folder[index]))
            return FALSE;
    }
    return path[length] == '\0' || path[length] == '\\' || folder[length - 1] == '\\';
}

BOOL IsStrictlyBelow(const char *path, const char *folder)
{
    return IsSameOrBelow(path, folder) && !EqualsIgnoringCase(path, folder);
}

BOOL IsProductFileLocation(const UninstallContext *context, const char *path)
{
    static const char *const NtFolders[] = {"System32\\Drivers", "System32", "inf", NULL};
    static const char *const Win9xFolders[] = {"System",           "System32",     "System32\\Drivers",
                                               "System\\Iosubsys", "System\\Vmm32", "inf",
                                               "inf\\other",       NULL};
    const char *slash = LastBackslash(path);
    if (!IsAbsoluteLocalPath(path) || slash == NULL || !IsPlainFileName(slash + 1))
        return FALSE;
    const char *const *folders = context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY ? NtFolders : Win9xFolders;
    for (; *folders != NULL; ++folders) {
        char folder[MAX_PATH];
        if (!JoinText3(folder, sizeof(folder), context->WindowsFolder, "\\", *folders))
            continue;
        if ((size_t)(slash - path) == strlen(folder) && IsSameOrBelow(path, folder))
            return TRUE;
    }
    return FALSE;
}
