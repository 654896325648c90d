#include "dialog.h"

#include "removal_worker.h"

static void SetItemText(HWND dialog, WORD controlId, const char *text)
{
    if (text != NULL)
        SetDlgItemTextA(dialog, controlId, text);
}

static INT_PTR OnInitDialog(HWND dialog, UninstallContext *context)
{
    // Later messages find the context in the dialog's own data slot.
    SetWindowLongPtrA(dialog, DWLP_USER, (LONG_PTR)context);
    SetWindowLongPtrA(dialog, GWL_STYLE, UNINSTALL_DIALOG_OPEN_STYLE);

    const ProductDescriptor *product = context->Product;
    if (product->DialogCaption != NULL)
        SetWindowTextA(dialog, product->DialogCaption);
    SetItemText(dialog, product->TextControlId, product->DialogText);
    SetItemText(dialog, product->UninstallButtonId, product->UninstallButtonText);
    SetItemText(dialog, product->CancelButtonId, product->CancelButtonText);
    return FALSE;
}

static INT_PTR OnUninstall(HWND dialog, UninstallContext *context)
{
    const ProductDescriptor *product = context->Product;
    SetDlgItemTextA(dialog, product->TextControlId,
                    product->UninstallingText != NULL ? product->UninstallingText : DEFAULT_UNINSTALLING_TEXT);
    ShowWindow(GetDlgItem(dialog, product->UninstallButtonId), SW_HIDE);
    ShowWindow(GetDlgItem(dialog, product->CancelButtonId), SW_HIDE);
    // The worker runs inside this handler; the dialog handles nothing else
    // until it returns.
    LONG result = PerformUninstall(context);
    EndDialog(dialog, result);
    return TRUE;
}

INT_PTR CALLBACK UninstallDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG)
        return OnInitDialog(dialog, (UninstallContext *)lParam);

    UninstallContext *context = (UninstallContext *)GetWindowLongPtrA(dialog, DWLP_USER);
    if (context == NULL)
        return FALSE;

    if (message == WM_CLOSE) {
        EndDialog(dialog, UNINSTALL_EXIT_DIALOG_CANCELLED);
        return TRUE;
    }
    if (message == WM_COMMAND) {
        WORD command = LOWORD(wParam);
        if (command == context->Product->UninstallButtonId)
            return OnUninstall(dialog, context);
        if (command == context->Product->CancelButtonId) {
            EndDialog(dialog, UNINSTALL_EXIT_DIALOG_CANCELLED);
            return TRUE;
        }
    }
    return FALSE;
}
