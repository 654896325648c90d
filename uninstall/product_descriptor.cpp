#include "product_descriptor.h"

#include "texts_cp932.h"

static const char *const DriverFiles[] = {
    "tq58wh.sys",  "tq58whnt.sys", "tq58bus.sys",  "tq58cm.sys",  "tq58cmnt.sys",
    "tq58mdm.sys", "tq58mdfl.sys", "tq58diag.sys", "tq58hsp.sys", NULL,
};
static const char *const HardwareIdSubstrings[] = {"tq58CR", NULL};
static const char *const DefaultVidPids[] = {"0000", "1B3C/0A25", "1B3C/C4A9", NULL};
static const char *const ExtraRegistryKeys[] = {NULL};

ProductDescriptor Tq58Product = {
    /* ModelName */ "Orvo K5",
    /* DriverFiles */ DriverFiles,
    /* HardwareIdSubstrings */ HardwareIdSubstrings,
    /* DefaultVidPids */ DefaultVidPids,
    /* ExtraRegistryKeys */ ExtraRegistryKeys,
    /* RunOnceValueName */ "TQ58Uninstall.exe",
    /* ProductGuid */ "{2430A4AC-857D-4a0e-8650-6D0880E15388}",
    /* FilePrefix */ "tq58",
    /* DialogTemplateId, TextControlId, UninstallButtonId, CancelButtonId: set by WinMain */ 0,
    0,
    0,
    0,
    /* DialogCaption */ TQ58_TEXT_DIALOG_CAPTION,
    /* DialogText */ TQ58_TEXT_DIALOG_TEXT,
    /* UninstallButtonText */ TQ58_TEXT_UNINSTALL_BUTTON_TEXT,
    /* CancelButtonText */ TQ58_TEXT_CANCEL_BUTTON_TEXT,
    /* CancelledCaption */ TQ58_TEXT_DIALOG_CAPTION,
    /* CancelledText */ TQ58_TEXT_CANCELLED_TEXT,
    /* SuccessCaption */ TQ58_TEXT_DIALOG_CAPTION,
    /* SuccessText */ TQ58_TEXT_SUCCESS_TEXT,
    /* ConfirmCaption */ TQ58_TEXT_DIALOG_CAPTION,
    /* ConfirmText */ TQ58_TEXT_CONFIRM_TEXT,
    /* DefaultSwitches */ "",
    /* MoreDriverFiles */ NULL,
    /* FailureCaption */ TQ58_TEXT_DIALOG_CAPTION,
    /* FailureText */ TQ58_TEXT_FAILURE_TEXT,
    /* NoDriverText */ TQ58_TEXT_NO_DRIVER_TEXT,
    /* NotAdministratorText */ TQ58_TEXT_NOT_ADMINISTRATOR_TEXT,
    /* HandsetConnectedText */ TQ58_TEXT_HANDSET_CONNECTED_TEXT,
    /* UninstallingText */ NULL,
    /* ExtraFilesToDelete */ NULL,
    /* EnsureMismatchText */ NULL,
    /* CompanyFolder */ NULL,
    /* NetComponentIds */ NULL,
    /* MoreNetComponentIds */ NULL,
    /* LockHolderCaption */ NULL,
    /* LockHolderText */ NULL,
    /* MakerName */ "Quendle Handset Works, Inc. ",
    /* MakerShortCode */ "KVAMO",
};
