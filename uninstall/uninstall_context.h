// The records every step of the uninstaller shares: the product's constant
// description, the per-run context, and the two list nodes.
#pragma once

#include "user_api.h"

// A list of texts: a null-terminated array of text pointers.
typedef const char *const *TextList;
// A list of UTF-16 texts (network component identifiers).
typedef const WCHAR *const *WideTextList;

// Everything the program knows about the product. The texts are code page 932;
// a null text (for some fields also an empty one) selects the default or skips
// the step that reads it.
typedef struct ProductDescriptor {
    const char *ModelName;
    TextList DriverFiles;
    TextList HardwareIdSubstrings;
    TextList DefaultVidPids;
    TextList ExtraRegistryKeys;
    const char *RunOnceValueName;
    const char *ProductGuid;
    const char *FilePrefix;
    WORD DialogTemplateId;
    WORD TextControlId;
    WORD UninstallButtonId;
    WORD CancelButtonId;
    const char *DialogCaption;
    const char *DialogText;
    const char *UninstallButtonText;
    const char *CancelButtonText;
    const char *CancelledCaption;
    const char *CancelledText;
    const char *SuccessCaption;
    const char *SuccessText;
    const char *ConfirmCaption;
    const char *ConfirmText;
    const char *DefaultSwitches;
    TextList MoreDriverFiles;
    const char *FailureCaption;
    const char *FailureText;
    const char *NoDriverText;
    const char *NotAdministratorText;
    const char *HandsetConnectedText;
    const char *UninstallingText;
    TextList ExtraFilesToDelete;
    const char *EnsureMismatchText;
    const char *CompanyFolder;
    WideTextList NetComponentIds;
    WideTextList MoreNetComponentIds;
    const char *LockHolderCaption;
    const char *LockHolderText;
    // Carried for the installer of the same product; the uninstaller reads none.
    const char *MakerName;
    const char *MakerShortCode;
} ProductDescriptor;

// The classification of the running Windows (see windows_version.h).
typedef LONG WindowsVersionCode;

#define UNINSTALL_TEXT_CHARS 1024
#define UNINSTALL_VALUE_KEY_CHARS 10240

// The list node of the whole uninstaller. Nodes are zero-filled and pushed at
// the head, so a list runs in the reverse order of collection.
typedef struct StringNode {
    struct StringNode *Next;
    char Text[UNINSTALL_TEXT_CHARS];
} StringNode;

// A registry value to delete: HKLM key path and value name.
typedef struct RegistryValueItem {
    struct RegistryValueItem *Next;
    char KeyPath[UNINSTALL_VALUE_KEY_CHARS];
    char ValueName[UNINSTALL_TEXT_CHARS];
} RegistryValueItem;

// What one run learns and decides; zero-filled at the start of the run.
typedef struct UninstallContext {
    ProductDescriptor *Product;
    WindowsVersionCode WindowsCode;
    LONG Quiet;
    LONG LeaveSource;
    LONG ForceRebootPrompt;
    LONG MsiMode;
    LONG ShowError;
    LONG PrefixOnly;
    LONG ForceRebooting;
    LONG BeforeRebooting;
    LONG IgnoreBeforeRebootCmd;
    LONG SkipInfValidation;
    LONG IgnoreAllError;
    LONG LeaveServiceRegistryKey;
    char WindowsFolder[MAX_PATH];
    char ModulePath[MAX_PATH];
    char InstallFolder[MAX_PATH];
    char CreatedFolder[MAX_PATH];
    LONG HasCreatedFolder;
    StringNode *VidPidList;
    LONG VidPidsFromRecord;
    StringNode *HardwareIdList;
    StringNode *Win9xDriverKeyList;
    StringNode *FileList;
    StringNode *KeyList;
    RegistryValueItem *ValueList;
    StringNode *NtDriverKeyList;
    LONG RebootNeeded;
    char InstallRecordPath[MAX_PATH];
    // Essential removal steps that failed in this run; a run with any is
    // not reported as a success.
    LONG FailedSteps;
} UninstallContext;

static_assert(sizeof(StringNode) == 8 + 1024, "StringNode layout");
static_assert(sizeof(RegistryValueItem) == 8 + 10240 + 1024, "RegistryValueItem layout");

// The process exit codes of a run.
enum UninstallExitCode {
    UNINSTALL_EXIT_SUCCESS = 0,
    // Not one of the product's documented results: a deferred run whose
    // RunOnce command could not be written.
    UNINSTALL_EXIT_DEFERRAL_FAILED = 1,
    UNINSTALL_EXIT_RESTART_NEEDED = 2,
    UNINSTALL_EXIT_CONFIRMATION_CANCELLED = 3,
    UNINSTALL_EXIT_ALREADY_RUNNING = 4,
    UNINSTALL_EXIT_DIALOG_CANCELLED = 5,
    // Not one of the product's documented results: the removal ran and some
    // of it failed (a device, key, value, file or folder is still there).
    UNINSTALL_EXIT_REMOVAL_INCOMPLETE = 6,
    UNINSTALL_EXIT_UNKNOWN_SWITCH = 8,
    UNINSTALL_EXIT_UNSUPPORTED_WINDOWS = 9,
    UNINSTALL_EXIT_OTHER_WINDOWS_NAMED = 10,
    UNINSTALL_EXIT_NO_DRIVER = 12,
    UNINSTALL_EXIT_NOT_ADMINISTRATOR = 13,
    UNINSTALL_EXIT_HANDSET_CONNECTED = 14,
    UNINSTALL_EXIT_DIALOG_FAILED = -1,
};
