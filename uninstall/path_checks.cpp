/*
 * Decides by text alone whether names and paths have an accepted form; nothing here looks at the
 * disk. IsProductFileLocation builds on the other checks: it needs an absolute path with a plain
 * last component, then compares its folder with a fixed list for the Windows family.
 */
#include "path_checks.h"

#include "text_utilities.h"
#include "windows_version.h"

BOOL IsPlainFileName(const char *Name)
{
    if (Name == NULL || Name[0] == '\0' || strcmp(Name, ".") == 0 || strcmp(Name, "..") == 0) {
        return FALSE;
    }
    for (const char *c = Name; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '/' || *c == ':' || (unsigned char)*c < 0x20) {
            return FALSE;
        }
    }
    return TRUE;
}

BOOL IsPublishedInfName(const char *Name)
{
    if (Name == NULL || !StartsWithIgnoringCase(Name, "oem")) {
        return FALSE;
    }
    // The prefix matched, so skipping three characters stays inside the name. "oem12.inf" passes,
    // while "oem.inf" has no digits and "oem1.inf.bak" has a tail, so both fail.
    const char *digits = Name + 3;
    const char *c = digits;
    while (*c >= '0' && *c <= '9') {
        ++c;
    }
    return c != digits && EqualsIgnoringCase(c, ".inf");
}

BOOL IsAbsoluteLocalPath(const char *Path)
{
    if (Path == NULL || !((Path[0] >= 'A' && Path[0] <= 'Z') || (Path[0] >= 'a' && Path[0] <= 'z')) || Path[1] != ':' ||
        Path[2] != '\\') {
        return FALSE;
    }
    const char *component = Path + 3;
    for (;;) {
        const char *end = strchr(component, '\\');
        size_t length = end != NULL ? (size_t)(end - component) : strlen(component);
        // An empty component covers a doubled or trailing backslash and also the bare root "C:\".
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.')) {
            return FALSE;
        }
        for (size_t index = 0; index < length; ++index) {
            // A second colon would name an alternate data stream, so it is refused in every
            // component.
            if (component[index] == '/' || component[index] == ':' || (unsigned char)component[index] < 0x20) {
                return FALSE;
            }
        }
        if (end == NULL) {
            return TRUE;
        }
        component = end + 1;
    }
}

BOOL IsSameOrBelow(const char *Path, const char *Folder)
{
    size_t length = strlen(Folder);
    if (length == 0 || strlen(Path) < length) {
        return FALSE;
    }
    for (size_t index = 0; index < length; ++index) {
        if (LowerAscii(Path[index]) != LowerAscii(Folder[index])) {
            return FALSE;
        }
    }
    // The match must end at a component border: for "C:\A" the next character of "C:\AB" is 'B',
    // so it fails. A folder that ends in a backslash, such as "C:\", already ends at one.
    return Path[length] == '\0' || Path[length] == '\\' || Folder[length - 1] == '\\';
}

BOOL IsStrictlyBelow(const char *Path, const char *Folder)
{
    return IsSameOrBelow(Path, Folder) && !EqualsIgnoringCase(Path, Folder);
}

BOOL IsProductFileLocation(const UninstallContext *Context, const char *Path)
{
    static const char *const ntFolders[] = {"System32\\Drivers", "System32", "inf", NULL};
    static const char *const win9xFolders[] = {"System",        "System32", "System32\\Drivers", "System\\Iosubsys",
                                               "System\\Vmm32", "inf",      "inf\\other",        NULL};
    const char *slash = LastBackslash(Path);
    if (!IsAbsoluteLocalPath(Path) || slash == NULL || !IsPlainFileName(slash + 1)) {
        return FALSE;
    }
    const char *const *folders = Context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY ? ntFolders : win9xFolders;
    for (; *folders != NULL; ++folders) {
        char folder[MAX_PATH];
        if (!JoinText3(folder, sizeof(folder), Context->WindowsFolder, "\\", *folders)) {
            // A folder that could not be joined is left out, so it can never accept a path.
            continue;
        }
        // Equal lengths mean directly inside: in "C:\Windows\System32\Foo\a.sys" the last
        // backslash is at 23, but the System32 folder is 19 long, so a deeper file is refused.
        if ((size_t)(slash - Path) == strlen(folder) && IsSameOrBelow(Path, folder)) {
            return TRUE;
        }
    }
    return FALSE;
}
