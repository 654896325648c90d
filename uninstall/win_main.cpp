/*
 * Starts the program by putting the dialog's resource IDs into the product descriptor before
 * RunUninstall receives it; that call's result becomes the exit code.
 */
#include "main_flow.h"
#include "product_descriptor.h"
#include "resource.h"

int WINAPI WinMain(HINSTANCE HInstance, HINSTANCE HPrevInstance, LPSTR LpCmdLine, int NShowCmd)
{
    Tq58Product.DialogTemplateId = IDD_UNINSTALL;
    Tq58Product.TextControlId = IDC_UNINSTALL_TEXT;
    Tq58Product.UninstallButtonId = IDC_UNINSTALL_BUTTON;
    Tq58Product.CancelButtonId = IDC_CANCEL_BUTTON;
    return RunUninstall(&Tq58Product, HInstance, HPrevInstance, LpCmdLine, NShowCmd);
}
