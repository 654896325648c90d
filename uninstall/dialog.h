// The start dialog (dialog template DialogTemplateId).
#pragma once

#include "uninstall_context.h"

// The dialog's window style once open: the template's style without the
// system menu (so the window has no close box) and without DS_SETFONT.
#define UNINSTALL_DIALOG_OPEN_STYLE 0x80C00A80L
#define DEFAULT_UNINSTALLING_TEXT "Uninstalling..."

// The dialog procedure; the UninstallContext arrives as the creation parameter.
INT_PTR CALLBACK UninstallDialogProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam);
