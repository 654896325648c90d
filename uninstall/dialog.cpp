/*
 * Runs the start dialog from its first message to its end. WM_INITDIALOG stores the context and
 * fills in the product's texts; a later click on the uninstall button does the whole removal
 * through PerformUninstall, and that result becomes the dialog's result. Closing or cancelling
 * ends the dialog with UNINSTALL_EXIT_DIALOG_CANCELLED without calling the worker.
 */
#include "dialog.h"

#include "removal_worker.h"

static void SetItemText(HWND Dialog, WORD ControlId, const char *Text)
{
    // A NULL text leaves the control with the text it already has.
    if (Text != NULL) {
        SetDlgItemTextA(Dialog, ControlId, Text);
    }
}

static INT_PTR OnInitDialog(HWND Dialog, UninstallContext *Context)
{
    // Later messages find the context in the dialog's own data slot.
    SetWindowLongPtrA(Dialog, DWLP_USER, (LONG_PTR)Context);
    SetWindowLongPtrA(Dialog, GWL_STYLE, UNINSTALL_DIALOG_OPEN_STYLE);

    const ProductDescriptor *product = Context->Product;
    if (product->DialogCaption != NULL) {
        SetWindowTextA(Dialog, product->DialogCaption);
    }
    SetItemText(Dialog, product->TextControlId, product->DialogText);
    SetItemText(Dialog, product->UninstallButtonId, product->UninstallButtonText);
    SetItemText(Dialog, product->CancelButtonId, product->CancelButtonText);
    // FALSE tells the dialog manager not to set the default focus itself.
    return FALSE;
}

static INT_PTR OnUninstall(HWND Dialog, UninstallContext *Context)
{
    const ProductDescriptor *product = Context->Product;
    SetDlgItemTextA(Dialog, product->TextControlId,
                    product->UninstallingText != NULL ? product->UninstallingText : DEFAULT_UNINSTALLING_TEXT);
    ShowWindow(GetDlgItem(Dialog, product->UninstallButtonId), SW_HIDE);
    ShowWindow(GetDlgItem(Dialog, product->CancelButtonId), SW_HIDE);
    // The worker runs inside this handler; the dialog handles nothing else
    // until it returns.
    LONG result = PerformUninstall(Context);
    // The dialog ends only now because the worker's result is the value handed back to whoever
    // opened it.
    EndDialog(Dialog, result);
    return TRUE;
}

INT_PTR CALLBACK UninstallDialogProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam)
{
    if (Message == WM_INITDIALOG) {
        return OnInitDialog(Dialog, (UninstallContext *)LParam);
    }

    UninstallContext *context = (UninstallContext *)GetWindowLongPtrA(Dialog, DWLP_USER);
    // Messages sent before WM_INITDIALOG, such as WM_SETFONT, arrive while the slot is still
    // empty, so the product must not be read yet.
    if (context == NULL) {
        return FALSE;
    }

    if (Message == WM_CLOSE) {
        EndDialog(Dialog, UNINSTALL_EXIT_DIALOG_CANCELLED);
        return TRUE;
    }
    if (Message == WM_COMMAND) {
        WORD command = LOWORD(WParam);
        if (command == context->Product->UninstallButtonId) {
            return OnUninstall(Dialog, context);
        }
        if (command == context->Product->CancelButtonId) {
            EndDialog(Dialog, UNINSTALL_EXIT_DIALOG_CANCELLED);
            return TRUE;
        }
    }
    return FALSE;
}
