#include "main_flow.h"

#include "administrator.h"
#include "device_list.h"
#include "dialog.h"
#include "gathering.h"
#include "removal_worker.h"
#include "run_once.h"
#include "string_list.h"
#include "switches.h"
#include "text_utilities.h"
#include "windows_version.h"

static BOOL IsRefusedWindows(WindowsVersionCode code)
{
    return code == WINDOWS_CODE_UNKNOWN || code == WINDOWS_CODE_95 || code == WINDOWS_CODE_95_LATER ||
           code == WINDOWS_CODE_NT4 || code == WINDOWS_CODE_NT7_AND_LATER;
}

// The command line and the product's default switches in one buffer. False
// when they do not fit: a cut command line could name other switches (or
// another Windows) than the one given, so it is not parsed at all.
static BOOL BuildSwitchText(const ProductDescriptor *product, const char *commandLine, char *buffer,
                            size_t bufferSize)
{
    if (!CopyText(buffer, bufferSize, commandLine != NULL ? commandLine : ""))
        return FALSE;
    if (product->DefaultSwitches != NULL && product->DefaultSwitches[0] != '\0') {
        if (!AppendText(buffer, bufferSize, " \t") || !AppendText(buffer, bufferSize, product->DefaultSwitches))
            return FALSE;
    }
    return TRUE;
}

static BOOL IsHandsetConnected(const ProductDescriptor *product)
{
    GUID productClass;
    if (!ParseGuidString(product->ProductGuid, &productClass))
        return FALSE;
    DeviceList *devices = NULL;
    BOOL connected = FALSE;
    if (FillDeviceList(&devices, &productClass))
        connected = devices->Count >= 1;
    FreeDeviceList(&devices);
    return connected;
}

static const char *FailureDetail(const ProductDescriptor *product, LONG result)
{
    switch (result) {
    case UNINSTALL_EXIT_NO_DRIVER:
        return product->NoDriverText;
    case UNINSTALL_EXIT_NOT_ADMINISTRATOR:
        return product->NotAdministratorText;
    case UNINSTALL_EXIT_HANDSET_CONNECTED:
        return product->HandsetConnectedText;
    case UNINSTALL_EXIT_OTHER_WINDOWS_NAMED:
        return product->EnsureMismatchText;
    default:
        return NULL;
    }
}

static void ShowFailureBox(const ProductDescriptor *product, LONG result)
{
    const char *text = product->FailureText != NULL ? product->FailureText : DEFAULT_FAILURE_TEXT;
    const char *caption = product->FailureText != NULL ? product->FailureCaption : DEFAULT_FAILURE_CAPTION;
    const char *detail = FailureDetail(product, result);

    // "text (result)" with the detail on a line of its own; a message too
    // long for the buffer is shown cut.
    char message[UNINSTALL_MESSAGE_CHARS];
    CopyText(message, sizeof(message), text);
    AppendText(message, sizeof(message), " (");
    AppendDecimal(message, sizeof(message), result);
    AppendText(message, sizeof(message), ")");
    if (detail != NULL) {
        AppendText(message, sizeof(message), "\n");
        AppendText(message, sizeof(message), detail);
    }
    MessageBoxA(NULL, message, caption, MB_ICONERROR);
}

static void ShowResult(const UninstallContext *context, LONG result)
{
    const ProductDescriptor *product = context->Product;
    if (result == UNINSTALL_EXIT_SUCCESS) {
        if (!context->Quiet)
            MessageBoxA(NULL, product->SuccessText, product->SuccessCaption, MB_ICONINFORMATION);
        return;
    }
    if (context->Quiet && !context->ShowError)
        return;
    if (result == UNINSTALL_EXIT_CONFIRMATION_CANCELLED || result == UNINSTALL_EXIT_DIALOG_CANCELLED)
        MessageBoxA(NULL, product->CancelledText, product->CancelledCaption, MB_ICONINFORMATION);
    else
        ShowFailureBox(product, result);
}

static LONG HandleRestart(const UninstallContext *context, LONG result)
{
    if (!context->RebootNeeded)
        return result;
    // A removal that failed keeps its own result: the restart does not mend it.
    if (context->MsiMode)
        return result == UNINSTALL_EXIT_REMOVAL_INCOMPLETE ? result : (LONG)UNINSTALL_EXIT_SUCCESS;

    if (context->ForceRebooting) {
        if (context->WindowsCode < WINDOWS_CODE_98 || context->WindowsCode > WINDOWS_CODE_ME)
            EnableShutdownPrivilege();
        ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0);
    } else if ((!context->Quiet && !context->LeaveSource) || context->ForceRebootPrompt) {
        SetupPromptReboot(NULL, NULL, FALSE);
    }
    return result == UNINSTALL_EXIT_REMOVAL_INCOMPLETE ? result : (LONG)UNINSTALL_EXIT_RESTART_NEEDED;
}

// Steps from the Windows check to the end of the work; returns the result
// that the result boxes report. Sets *deferred when the run was handed to the
// next start of Windows, which ends the run without a box.
static LONG RunSteps(UninstallContext *context, HINSTANCE instance, const char *commandLine, BOOL *deferred)
{
    ProductDescriptor *product = context->Product;

    char switchText[UNINSTALL_COMMAND_LINE_CHARS];
    BOOL switchTextFits = BuildSwitchText(product, commandLine, switchText, sizeof(switchText));

    if (IsRefusedWindows(context->WindowsCode))
        return UNINSTALL_EXIT_UNSUPPORTED_WINDOWS;

    if (!switchTextFits)
        return UNINSTALL_EXIT_UNKNOWN_SWITCH;
    LONG result = ParseSwitches(switchText, context);
    if (result != 0)
        return result;
    result = CollectUninstallItems(context);
    if (result != 0)
        return result;

    if (context->BeforeRebooting && !context->IgnoreBeforeRebootCmd) {
        if (!RegisterRunOnceUninstall(product->RunOnceValueName, context->ModulePath))
            return UNINSTALL_EXIT_DEFERRAL_FAILED;
        SetupPromptReboot(NULL, NULL, FALSE);
        *deferred = TRUE;
        return UNINSTALL_EXIT_SUCCESS;
    }

    if (context->WindowsCode >= WINDOWS_CODE_FIRST_NT_FAMILY && !IsAdministrator())
        return UNINSTALL_EXIT_NOT_ADMINISTRATOR;

    if (product->HandsetConnectedText != NULL && IsHandsetConnected(product))
        return UNINSTALL_EXIT_HANDSET_CONNECTED;

    // Entries that did not come from the install record are the product's
    // defaults, which may also match a driver of another product.
    if (!context->VidPidsFromRecord && context->VidPidList != NULL) {
        if (product->NoDriverText != NULL) {
            if (!IsDriverInstalled(context->VidPidList, context->WindowsCode))
                return UNINSTALL_EXIT_NO_DRIVER;
        } else if (!context->Quiet && product->ConfirmText != NULL) {
            if (MessageBoxA(NULL, product->ConfirmText, product->ConfirmCaption, MB_OKCANCEL | MB_ICONWARNING) ==
                IDCANCEL)
                return UNINSTALL_EXIT_CONFIRMATION_CANCELLED;
        }
    }

    if (context->Quiet)
        return PerformUninstall(context);
    return (LONG)DialogBoxParamA(instance, MAKEINTRESOURCEA(product->DialogTemplateId), NULL, UninstallDialogProc,
                                 (LPARAM)context);
}

int RunUninstall(ProductDescriptor *descriptor, HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine,
                 int showState)
{
    UninstallContext context;
    memset(&context, 0, sizeof(context));
    context.Product = descriptor;
    context.WindowsCode = GetWindowsVersionCode();

    // The mutex is never owned: its existence alone keeps a second instance out.
    SetLastError(ERROR_SUCCESS);
    HANDLE instanceGuard = CreateMutexA(NULL, FALSE, descriptor->ProductGuid);
    if (instanceGuard == NULL)
        return UNINSTALL_EXIT_ALREADY_RUNNING;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(instanceGuard);
        return UNINSTALL_EXIT_ALREADY_RUNNING;
    }

    BOOL deferred = FALSE;
    LONG result = RunSteps(&context, instance, commandLine, &deferred);
    // The lists are released on every path, refusals after the gathering too.
    FreeUninstallLists(&context);

    if (!deferred) {
        ShowResult(&context, result);
        result = HandleRestart(&context, result);
        if (context.IgnoreAllError)
            result = UNINSTALL_EXIT_SUCCESS;
    }
    CloseHandle(instanceGuard);
    return result;
}
