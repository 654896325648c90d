/*
 * Finds the product's published INF files by two routes and adds them, with their ".pnf" twins, to
 * a file list. CollectDriverKeyInfs goes from a device's driver key to the INF it names.
 * ScanInfDirectory goes through a folder's INFs, drops those that do not allow removal, and looks
 * in their model sections for a matching hardware ID. Both routes end in PushInfWithTwin, so an
 * INF found twice is listed once.
 */
#include "inf_files.h"

#include "device_list.h"
#include "device_work.h"
#include "path_checks.h"
#include "registry_helpers.h"
#include "string_list.h"
#include "text_utilities.h"
#include "windows_version.h"

#define INF_PATH_BYTES 128
#define PROVIDER_NAME_BYTES 1024
#define OPTION_TEXT_CHARS 1024
#define MODEL_SECTION_CHARS 260

static BOOL ListContains(const StringNode *List, const char *Text)
{
    for (; List != NULL; List = List->Next) {
        if (EqualsIgnoringCase(List->Text, Text)) {
            return TRUE;
        }
    }
    return FALSE;
}

void PushInfWithTwin(StringNode **FileList, const char *InfPath)
{
    char pnfPath[MAX_PATH];
    const char *dot = strrchr(InfPath, '.');
    // A path without a dot has no extension to replace, and then neither name is pushed.
    if (dot == NULL || !CopyText(pnfPath, sizeof(pnfPath), InfPath)) {
        return;
    }
    // Writes over the extension in place: in "C:\WINDOWS\inf\oem3.inf" the dot is at offset 19, so
    // ".pnf" goes there and the size left is MAX_PATH less 19.
    CopyText(pnfPath + (dot - InfPath), sizeof(pnfPath) - (size_t)(dot - InfPath), ".pnf");
    if (!ListContains(*FileList, pnfPath)) {
        PushStringNode(FileList, pnfPath);
    }
    if (!ListContains(*FileList, InfPath)) {
        PushStringNode(FileList, InfPath);
    }
}

// Decides whether a driver key belongs to the product. A subkey named after the product's GUID
// settles it at once, whatever the provider is. Without that marker the provider must be readable
// and not Microsoft, and the INF name must begin with "OEM".
static BOOL IsProductDriverKey(HKEY DriverKey, const char *ProductGuid, const char *InfName)
{
    HKEY marker = NULL;
    if (RegOpenKeyExA(DriverKey, ProductGuid, 0, KEY_READ, &marker) == ERROR_SUCCESS) {
        RegCloseKey(marker);
        return TRUE;
    }
    char provider[PROVIDER_NAME_BYTES];
    if (!ReadStringValue("ProviderName", provider, sizeof(provider), DriverKey)) {
        return FALSE;
    }
    return !EqualsIgnoringCase(provider, "Microsoft") && StartsWithIgnoringCase(InfName, "OEM");
}

// Takes entries of the form class GUID, backslash, key name, such as "{...}\0003", and splits them
// at the last backslash. An entry that cannot be split, parsed or opened is skipped and the rest
// go on. TRUE means an INF qualified, even if FileList already held it.
BOOL CollectDriverKeyInfs(const StringNode *DriverKeys, const char *WindowsFolder, const char *ProductGuid,
                          StringNode **FileList)
{
    BOOL added = FALSE;
    for (const StringNode *entry = DriverKeys; entry != NULL; entry = entry->Next) {
        const char *slash = LastBackslash(entry->Text);
        if (slash == NULL || !IsPlainFileName(slash + 1)) {
            continue;
        }
        char classText[UNINSTALL_TEXT_CHARS];
        CopyText(classText, sizeof(classText), entry->Text);
        // Cuts the copy at the offset found in the original, which leaves only the GUID text for
        // ParseGuidString.
        classText[slash - entry->Text] = '\0';
        GUID classGuid;
        if (!ParseGuidString(classText, &classGuid)) {
            continue;
        }
        // DIOCR_INSTALLER makes the GUID count as a device setup class, not as an interface class.
        // Failure comes back as INVALID_HANDLE_VALUE.
        HKEY classKey = SetupDiOpenClassRegKeyExA(&classGuid, KEY_READ, DIOCR_INSTALLER, NULL, NULL);
        if (classKey == (HKEY)INVALID_HANDLE_VALUE || classKey == NULL) {
            continue;
        }
        HKEY driverKey = NULL;
        if (RegOpenKeyExA(classKey, slash + 1, 0, KEY_READ, &driverKey) != ERROR_SUCCESS) {
            RegCloseKey(classKey);
            continue;
        }
        char infName[INF_PATH_BYTES];
        ReadStringValue("InfPath", infName, sizeof(infName), driverKey);
        // Only a package the system published, named plainly: a name with a
        // folder part ("oem\..\..\System32\x") could lead anywhere.
        char infPath[MAX_PATH];
        if (IsPublishedInfName(infName) && IsProductDriverKey(driverKey, ProductGuid, infName) &&
            JoinText3(infPath, sizeof(infPath), WindowsFolder, "\\inf\\", infName)) {
            PushInfWithTwin(FileList, infPath);
            added = TRUE;
        }
        RegCloseKey(driverKey);
        RegCloseKey(classKey);
    }
    return added;
}

// An INF has to agree to its removal: "TQOptions" in its Strings section must contain
// "uninstallable". Each "notinstallonwin" token after that is checked against the running version,
// and one match refuses the INF. An INF that cannot be opened or has no such line is refused too.
BOOL IsInfUninstallable(const char *InfPath, WindowsVersionCode Code)
{
    HINF inf = SetupOpenInfFileA(InfPath, NULL, INF_STYLE_WIN4, NULL);
    if (inf == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    INFCONTEXT line;
    char options[OPTION_TEXT_CHARS];
    BOOL read = SetupFindFirstLineA(inf, "Strings", "TQOptions", &line) &&
                SetupGetStringFieldA(&line, 1, options, sizeof(options), NULL);
    SetupCloseInfFile(inf);
    if (!read) {
        return FALSE;
    }
    // The searches below are exact, so the options are brought to lower case first.
    LowerText(options);
    if (strstr(options, "uninstallable") == NULL) {
        return FALSE;
    }
    const char *search = options;
    for (;;) {
        const char *found = strstr(search, "notinstallonwin");
        if (found == NULL) {
            return TRUE;
        }
        LONG match = 0;
        // "notinstallon" has 12 letters, so the token handed over starts at "win".
        const char *behind = MatchOsToken(found + 12, Code, &match);
        if (match) {
            return FALSE;
        }
        // Goes on behind the token, or at least behind the 12 letters when MatchOsToken did not
        // advance; otherwise the same place would be found forever.
        search = behind != found + 12 ? behind : found + 12;
    }
}

// Pushes field 1 of the lines in the Manufacturer section, which names a models section:
// "%Maker%=Models" gives "Models". FALSE means nothing was pushed, so a caller that started with
// an empty list has nothing to free then.
BOOL ListInfModelSections(const char *InfPath, StringNode **Sections)
{
    HINF inf = SetupOpenInfFileA(InfPath, NULL, INF_STYLE_WIN4, NULL);
    if (inf == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BOOL listed = FALSE;
    INFCONTEXT line;
    if (SetupFindFirstLineA(inf, "Manufacturer", NULL, &line)) {
        do {
            char name[MODEL_SECTION_CHARS];
            if (SetupGetStringFieldA(&line, 1, name, sizeof(name), NULL) && PushStringNode(Sections, name)) {
                listed = TRUE;
            }
        } while (SetupFindNextLine(&line, &line));
    }
    SetupCloseInfFile(inf);
    return listed;
}

static BOOL SectionHasMatchingModel(const char *InfPath, const char *Section, const StringNode *VidPidList,
                                    const StringNode *HardwareIdList)
{
    HINF inf = SetupOpenInfFileA(InfPath, NULL, INF_STYLE_WIN4, NULL);
    if (inf == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BOOL hit = FALSE;
    INFCONTEXT line;
    if (SetupFindFirstLineA(inf, Section, NULL, &line)) {
        do {
            char hardwareId[HARDWARE_ID_CHARS];
            // In a models line field 1 is the install section and field 2 the hardware ID. A line
            // without a readable ID counts as no match, and the search moves to the next one.
            hit = SetupGetStringFieldA(&line, 2, hardwareId, sizeof(hardwareId), NULL) &&
                  MatchHardwareId(hardwareId, VidPidList, HardwareIdList);
        } while (!hit && SetupFindNextLine(&line, &line));
    }
    SetupCloseInfFile(inf);
    return hit;
}

BOOL ScanInfDirectory(const StringNode *VidPidList, const StringNode *HardwareIdList, const char *Folder,
                      WindowsVersionCode Code, StringNode **FileList, LONG SkipInfValidation)
{
    char pattern[MAX_PATH];
    if (!JoinText3(pattern, sizeof(pattern), Folder, "\\", "*.inf")) {
        return FALSE;
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return FALSE;
    }
    BOOL added = FALSE;
    do {
        char path[MAX_PATH];
        // Only the packages the system published can be removed through it.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsPublishedInfName(found.cFileName) ||
            !JoinText3(path, sizeof(path), Folder, "\\", found.cFileName)) {
            continue;
        }
        // A nonzero SkipInfValidation takes INFs that do not declare themselves removable; the
        // published name and the matching device are still required.
        if (!SkipInfValidation && !IsInfUninstallable(path, Code)) {
            continue;
        }
        StringNode *sections = NULL;
        if (!ListInfModelSections(path, &sections)) {
            continue;
        }
        BOOL hit = FALSE;
        // The list runs in reverse; the sections are searched in file order.
        StringNode *ordered = NULL;
        for (const StringNode *section = sections; section != NULL; section = section->Next) {
            PushStringNode(&ordered, section->Text);
        }
        // Stops at the first section with a match, since one is enough to take the INF.
        for (const StringNode *section = ordered; section != NULL && !hit; section = section->Next) {
            hit = SectionHasMatchingModel(path, section->Text, VidPidList, HardwareIdList);
        }
        FreeStringList(&ordered);
        FreeStringList(&sections);
        if (hit) {
            PushInfWithTwin(FileList, path);
            added = TRUE;
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return added;
}
